#include "cache/task_cache.h"

#include "cache/action_key.h"
#include "cache/cache_record.h"
#include "cache/fingerprint.h"
#include "cache/input_list.h"
#include "cache/outputs.h"
#include "cache/remote_transfer.h"
#include "platform/files.h"
#include "util/sha256.h"

namespace vortan {

namespace {

// A stored fingerprint is exactly 64 hex digits; reading one byte more tells
// a longer file (say, with a trailing newline) from a match.
constexpr std::size_t k_digest_length = 64;
// A record lists every output file; far more than any task's record holds.
constexpr std::size_t k_record_limit = std::size_t{64} << 20;

// Replaces the cache file, then the record, each atomically, so a crash
// never leaves half a digest and two runs writing the same task never
// interleave. A crash between the two leaves a record that does not vouch for
// the new digest, which counts as a miss. Failures are ignored: the task
// simply runs again next time.
void store(const std::filesystem::path& root, const std::filesystem::path& hash_file,
           const std::filesystem::path& record_file, const CacheRecord& record) {
  // Version control is told to leave the state directory alone.
  (void)platform::create_untracked_directory(root / ".vortan");
  (void)platform::make_directory(root / k_cache_directory);
  if (platform::replace_file(hash_file, record.content_digest)) {
    (void)platform::replace_file(record_file, format_cache_record(record));
  }
}

// Tells the run's shared fingerprints that a command is running, for as
// long as it exists.
class CommandScope {
 public:
  explicit CommandScope(RunFingerprints* shared) : shared_(shared) {
    if (shared_ != nullptr) {
      shared_->command_started();
    }
  }
  ~CommandScope() {
    if (shared_ != nullptr) {
      shared_->command_ended();
    }
  }
  CommandScope(const CommandScope&) = delete;
  CommandScope& operator=(const CommandScope&) = delete;

 private:
  RunFingerprints* shared_;
};

Result<TaskResult> run_uncached(const TaskConfig& task, const std::string& command_line,
                                bool capture, CommandRunner& runner, RunFingerprints* shared) {
  CommandScope running(shared);
  TRY_ASSIGN(TaskResult result, runner.run(command_line, task.allow_exit_codes, capture));
  result.cached = false;
  return result;
}

// A file name may hold 255 bytes; the longest suffix is ".hash" or ".meta".
constexpr std::size_t k_longest_stem = 250;
constexpr std::size_t k_readable_prefix = 180;

bool kept_in_name(unsigned char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || (c == '.' && !first);
}

}  // namespace

std::string cache_file_stem(std::string_view name) {
  static constexpr char k_hex[] = "0123456789ABCDEF";
  std::string file;
  file.reserve(name.size() + 5);
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (kept_in_name(c, i == 0)) {
      file.push_back(static_cast<char>(c));
    } else {
      file.push_back('%');
      file.push_back(k_hex[c >> 4]);
      file.push_back(k_hex[c & 0x0F]);
    }
  }
  if (file.size() <= k_longest_stem) {
    return file;
  }
  // Past the file system's limit on a name: a readable prefix, cut between
  // whole escapes, then the digest of the full name keeps names apart.
  std::size_t cut = k_readable_prefix;
  while (cut > 0 && (file[cut - 1] == '%' || (cut >= 2 && file[cut - 2] == '%'))) {
    --cut;
  }
  auto digest = sha256_hex(name);
  file.resize(cut);
  file += "-" + (digest.has_value() ? *digest : std::string(64, '0'));
  return file;
}

std::string cache_file_name(std::string_view name) { return cache_file_stem(name) + ".hash"; }

std::string cache_record_name(std::string_view name) { return cache_file_stem(name) + ".meta"; }

Result<TaskResult> execute_task_in(const std::filesystem::path& root,
                                   const FingerprintOptions& options, const std::string& name,
                                   const TaskConfig& task,
                                   const std::vector<std::string>& extra_args,
                                   const std::string& command_line, bool capture,
                                   CommandRunner& runner, RunFingerprints* shared,
                                   const CacheContext& context) {
  auto hash_file = root / k_cache_directory / cache_file_name(name);
  auto record_file = root / k_cache_directory / cache_record_name(name);
  // Extra arguments change what the command does without changing its
  // inputs, so such a run can neither use nor make a cache entry. A task
  // without inputs has nothing that could tell a stale result from a good
  // one: it always runs, and its outputs are not recorded.
  if (task.inputs.empty() || !extra_args.empty()) {
    return run_uncached(task, command_line, capture, runner, shared);
  }
  TRY_ASSIGN(InputFingerprint fingerprint,
             shared != nullptr ? shared->fingerprint(task.inputs, task.outputs, name)
                               : take_fingerprint(root, task.inputs, options, task.outputs));
  std::string stored = platform::read_file_prefix(hash_file, k_digest_length + 1);
  std::optional<CacheRecord> record;
  if (stored.size() == k_digest_length) {
    if (auto text = platform::read_file(record_file, k_record_limit)) {
      record = parse_cache_record(*text);
    }
  }
  // A record describes the success that wrote the stored digest only if it
  // names that digest.
  if (record && record->content_digest != stored) {
    record.reset();
  }

  std::string content;
  if (fingerprint.content_digest) {
    content = *fingerprint.content_digest;
  } else if (record && record->stat_digest && record->stat_digest == fingerprint.stat_digest) {
    // Every file has the device, inode, size, mode and times it had when its
    // content gave the recorded digest, and those times were old enough to
    // trust: no file needs opening.
    content = record->content_digest;
  } else {
    TRY_ASSIGN(content,
               digest_contents(root, fingerprint, shared != nullptr ? &shared->index() : nullptr));
  }
  if (shared != nullptr && !fingerprint.content_digest) {
    shared->remember_content(task.inputs, task.outputs, fingerprint, content);
  }

  static const platform::Env k_no_env;
  EnvValues env =
      input_env_values(task.input_env, context.env != nullptr ? *context.env : k_no_env);
  TRY_ASSIGN(std::string command_digest, sha256_hex(command_line));
  TRY_ASSIGN(std::string env_part, env_digest(env));
  TRY_ASSIGN(std::string outputs_part, declared_outputs_digest(task.outputs));
  CacheRecord now{.command_digest = command_digest,
                  .content_digest = content,
                  .paths_digest = fingerprint.paths_digest,
                  .stat_digest = fingerprint.stat_digest,
                  .env_digest = env_part,
                  .outputs_digest = outputs_part,
                  .outputs = {}};
  const std::int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          options.now.value_or(std::chrono::system_clock::now()).time_since_epoch())
          .count();
  if (record && content == stored && record->paths_digest == now.paths_digest &&
      record->command_digest == now.command_digest && record->env_digest == now.env_digest &&
      record->outputs_digest == now.outputs_digest) {
    if (auto outputs = verify_outputs(root, record->outputs, now_ns)) {
      now.outputs = std::move(*outputs);
      // Contents read this time under trustworthy metadata: record it, so
      // that the next run need not read them again.
      if ((now.stat_digest && record->stat_digest != now.stat_digest) ||
          now.outputs != record->outputs) {
        (void)platform::replace_file(record_file, format_cache_record(now));
      }
      TaskResult hit;
      hit.success = true;
      hit.cached = true;
      return hit;
    }
  }

  auto make_key = [&] {
    return action_key(ActionKeyParts{.command_line = command_line,
                                     .content_digest = content,
                                     .paths_digest = fingerprint.paths_digest,
                                     .env = env,
                                     .outputs = task.outputs,
                                     .platform = current_platform()});
  };
  RemoteCache* remote = context.remote != nullptr ? context.remote->get() : nullptr;
  std::string key;
  if (remote != nullptr) {
    TRY_ASSIGN(key, make_key());
    // Restoring writes into the tree as a command would: files another task
    // reads may change.
    auto restored = [&] {
      CommandScope writing(shared);
      return restore_from_remote(*remote, key, root, task);
    }();
    if (!restored) {
      context.remote->fail(restored.error());
    } else if (*restored) {
      now.outputs = std::move(**restored);
      store(root, hash_file, record_file, now);
      store_input_list(root, name, fingerprint);
      TaskResult hit;
      hit.success = true;
      hit.cached = true;
      hit.from_remote = true;
      return hit;
    }
  }

  TRY_ASSIGN(TaskResult result, run_uncached(task, command_line, capture, runner, shared));
  if (!result.success) {
    return result;
  }
  // Outputs that cannot be listed or read leave nothing stored: the task
  // runs again next time rather than vouch for files it never saw.
  auto paths = list_outputs(root, task.outputs, options.settings);
  if (!paths) {
    return result;
  }
  const std::int64_t after_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          options.now.value_or(std::chrono::system_clock::now()).time_since_epoch())
          .count();
  auto outputs = record_outputs(root, *paths, {}, after_ns);
  if (!outputs) {
    return result;
  }
  now.outputs = std::move(*outputs);
  store(root, hash_file, record_file, now);
  store_input_list(root, name, fingerprint);
  remote = context.remote != nullptr ? context.remote->get() : nullptr;
  if (remote != nullptr && context.remote->may_write()) {
    if (key.empty()) {
      TRY_ASSIGN(key, make_key());
    }
    Status uploaded = upload_to_remote(*remote, key, root, now.outputs, result);
    if (!uploaded) {
      context.remote->fail(uploaded.error());
    }
  }
  return result;
}

Result<TaskResult> execute_task(const std::string& name, const TaskConfig& task,
                                RunFingerprints& fingerprints,
                                const std::vector<std::string>& extra_args,
                                const std::string& command_line, bool capture,
                                CommandRunner& runner, const CacheContext& context) {
  return execute_task_in(fingerprints.root(), fingerprints.options(), name, task, extra_args,
                         command_line, capture, runner, &fingerprints, context);
}

}  // namespace vortan
