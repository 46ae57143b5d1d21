#include "cache/task_cache.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "cache/action_key.h"
#include "cache/auto_inputs.h"
#include "cache/cache_record.h"
#include "cache/digest_index.h"
#include "cache/fingerprint.h"
#include "cache/input_list.h"
#include "cache/last_failure.h"
#include "cache/miss_reason.h"
#include "cache/outputs.h"
#include "cache/read_python_env.h"
#include "cache/remote_transfer.h"
#include "cache/replay_output.h"
#include "platform/files.h"
#include "util/sha256.h"

namespace vortan {

namespace {

// A record lists every output file; far more than any task's record holds.
constexpr std::size_t k_record_limit = std::size_t{64} << 20;

// A task's cache file: the content digest of its last success, 64 hex
// digits and nothing else, beside the record that says what else that
// success saw.
constexpr std::size_t k_digest_length = 64;

std::filesystem::path cache_file(const std::filesystem::path& root, const std::string& name) {
  return root / k_cache_directory / (cache_file_stem(name) + ".hash");
}

// Replaces the task's record, then its cache file, each atomically, so a
// crash never leaves half of either and two runs writing the same task never
// interleave. A crash between the two leaves the new record beside the old
// cache file: the record alone names the digest a hit compares, so it is
// still this success that is found. A failure only means the task runs again
// next time; it is the run's to report.
Status store(const std::filesystem::path& root, const std::filesystem::path& record_file,
             const std::string& name, const CacheRecord& record) {
  // Version control is told to leave the state directory alone.
  TRY(platform::create_untracked_directory(root / k_state_directory));
  TRY(platform::make_directory(root / k_cache_directory));
  TRY(platform::replace_file(record_file, format_cache_record(record)));
  return platform::replace_file(cache_file(root, name), record.content_digest);
}

// Whether the task's cache file is in place: a regular file of one digest's
// length, looked at (never followed) without being read. Removing it is how
// a user makes a task run again.
bool has_cache_file(const std::filesystem::path& root, const std::string& name) {
  auto stat = platform::lstat_path(cache_file(root, name));
  return stat && platform::is_regular(*stat) && stat->size == k_digest_length;
}

void notice(const CacheContext& context, const std::string& kind, std::string text) {
  if (context.notices != nullptr) {
    context.notices->add(kind, std::move(text));
  }
}

void note_local_failure(const CacheContext& context, const Error& error) {
  notice(
      context, "local",
      "Local cache cannot be stored in " + std::string(k_cache_directory) + ": " + error.message);
}

std::int64_t nanoseconds_now(const FingerprintOptions& options) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             options.now.value_or(std::chrono::system_clock::now()).time_since_epoch())
      .count();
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
                                bool capture, CommandRunner& runner, RunFingerprints* shared,
                                const CommandPlace& place) {
  CommandScope running(shared);
  TRY_ASSIGN(TaskResult result, runner.run_in(place, command_line, task.allow_exit_codes, capture));
  result.cached = false;
  return result;
}

// What the command does, as far as the cache key is concerned: the line
// itself and, when the task sets any, its directory and variables. NUL
// cannot occur in any of them, so it keeps them apart; a task without a
// place keeps the key it always had.
std::string command_identity(const std::string& command_line, const CommandPlace& place) {
  if (place.directory.empty() && place.env.empty()) {
    return command_line;
  }
  std::string identity = command_line;
  identity.append("\0cwd\0", 5).append(place.directory);
  for (const auto& [name, value] : place.env) {
    identity.append("\0env\0", 5).append(name).append("=").append(value);
  }
  return identity;
}

// A file name may hold 255 bytes; the longest suffix is ".inputs".
constexpr std::size_t k_longest_stem = 248;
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

std::string cache_record_name(std::string_view name) { return cache_file_stem(name) + ".meta"; }

namespace {

// What is known about a task before it runs.
struct Lookup {
  InputFingerprint fingerprint;
  // The inputs' content digest now.
  std::string content;
  // The record of the last success, when it vouches for the stored digest.
  std::optional<CacheRecord> record;
  // The last stored record as read, vouching or not: what a miss is
  // explained against.
  std::optional<CacheRecord> previous;
  // The outputs the last stored record lists, vouching or not: files vortan
  // left in place.
  std::vector<RecordedOutput> left;
  // This run's record, outputs still empty.
  CacheRecord now;
  EnvValues env;
  // The Python environment the task keys on; null when it opts out.
  std::shared_ptr<const PythonEnvKey> python;
  // Some input file is also an output.
  bool overlaps = false;
};

// Where what task `name` printed in its last success is kept.
std::filesystem::path replay_file(const std::filesystem::path& root, std::string_view name) {
  return root / k_output_directory / (cache_file_stem(name) + ".out");
}

struct TaskFiles {
  std::string name;
  std::filesystem::path record;
};

// The files of `fingerprint` that `outputs` does not select.
Result<InputFingerprint> without_outputs(const InputFingerprint& fingerprint,
                                         const InputSelector& outputs) {
  std::vector<std::uint32_t> kept;
  for (std::uint32_t index : fingerprint.selected) {
    if (!outputs.selects(fingerprint.listing->files[index].relative)) {
      kept.push_back(index);
    }
  }
  return fingerprint_listing(fingerprint.listing, std::move(kept));
}

// Whether listings `a` (taken before a run) and `b` (after it) hold the
// same files, none of them written in between: any write moves a file's
// ctime, which no user call can set back.
bool same_files(const InputFingerprint& a, const InputFingerprint& b) {
  if (a.paths_digest != b.paths_digest || a.selected.size() != b.selected.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.selected.size(); ++i) {
    const SelectedFile& before = a.listing->files[a.selected[i]];
    const SelectedFile& after = b.listing->files[b.selected[i]];
    if (before.relative != after.relative || !(before.stat == after.stat)) {
      return false;
    }
  }
  return true;
}

// The Python environment for a task of this run: the caller's, the run's
// shared one, or one read for this task alone.
Result<std::shared_ptr<const PythonEnvKey>> python_env_for(const std::filesystem::path& root,
                                                           const std::string& name,
                                                           RunFingerprints* shared,
                                                           const CacheContext& context,
                                                           DigestIndex* index) {
  if (context.python_env != nullptr) {
    return std::shared_ptr<const PythonEnvKey>(std::shared_ptr<const PythonEnvKey>(),
                                               context.python_env);
  }
  std::string search_path;
  if (context.env != nullptr) {
    if (auto found = context.env->find("PATH"); found != context.env->end()) {
      search_path = found->second;
    }
  }
  if (shared != nullptr) {
    return shared->python_env(search_path, name);
  }
  DigestIndex own;
  TRY_ASSIGN(PythonEnvKey key,
             python_env_key(read_python_env(root, search_path, index != nullptr ? *index : own)));
  return std::make_shared<const PythonEnvKey>(std::move(key));
}

Result<Lookup> look_up(const std::filesystem::path& root, const FingerprintOptions& options,
                       const TaskConfig& task, const std::string& command_line,
                       const TaskFiles& files, RunFingerprints* shared, const CacheContext& context,
                       DigestIndex* index) {
  Lookup lookup;
  // Outputs stay in the fingerprint: a task that rewrites its inputs must
  // see a new or edited file among them.
  TRY_ASSIGN(lookup.fingerprint, shared != nullptr
                                     ? shared->fingerprint(task.inputs, {}, files.name)
                                     : take_fingerprint(root, task.inputs, options));
  const InputFingerprint& fingerprint = lookup.fingerprint;
  if (!task.outputs.empty()) {
    TRY_ASSIGN(InputSelector outputs, InputSelector::compile(task.outputs));
    for (std::uint32_t index : fingerprint.selected) {
      if (outputs.selects(fingerprint.listing->files[index].relative)) {
        lookup.overlaps = true;
        break;
      }
    }
  }
  // One read: the record holds the content digest it vouches for; its cache
  // file is only looked at.
  if (has_cache_file(root, files.name)) {
    if (auto text = platform::read_file(files.record, k_record_limit, platform::LastLink::Refuse)) {
      lookup.record = parse_cache_record(*text);
    }
  }
  if (lookup.record) {
    lookup.left = lookup.record->outputs;
    lookup.previous = lookup.record;
  }
  const std::optional<CacheRecord>& record = lookup.record;
  if (fingerprint.content_digest) {
    lookup.content = *fingerprint.content_digest;
  } else if (record && record->stat_digest && record->stat_digest == fingerprint.stat_digest) {
    // Every file has the device, inode, size, mode and times it had when its
    // content gave the recorded digest, and those times were old enough to
    // trust: no file needs opening.
    lookup.content = record->content_digest;
  } else {
    TRY_ASSIGN(lookup.content, digest_contents(root, fingerprint, index,
                                               shared != nullptr ? shared->hashing_threads() : 0));
  }
  if (shared != nullptr && !fingerprint.content_digest) {
    shared->remember_content(task.inputs, {}, fingerprint, lookup.content);
  }
  static const platform::Env k_no_env;
  lookup.env = input_env_values(task.input_env, context.env != nullptr ? *context.env : k_no_env);
  TRY_ASSIGN(std::string command_digest, sha256_hex(command_identity(command_line, context.place)));
  TRY_ASSIGN(std::string env_part, env_digest(lookup.env));
  TRY_ASSIGN(std::string outputs_part, declared_outputs_digest(task.outputs));
  if (keys_python_env(task)) {
    TRY_ASSIGN(lookup.python, python_env_for(root, files.name, shared, context, index));
  }
  lookup.now = CacheRecord{
      .command_digest = std::move(command_digest),
      .content_digest = lookup.content,
      .paths_digest = fingerprint.paths_digest,
      .stat_digest = fingerprint.stat_digest,
      .env_digest = std::move(env_part),
      .outputs_digest = std::move(outputs_part),
      .python_digest = lookup.python ? lookup.python->local : std::string(),
      .outputs = {},
      .dependencies = seen_outputs(lookup.previous ? &lookup.previous->dependencies : nullptr,
                                   context.dependencies)};
  if (lookup.record && lookup.content != lookup.record->content_digest) {
    lookup.record.reset();
  }
  return lookup;
}

// The local cache's verdict: every recorded output is still in place, and
// nothing else changed. Refreshes the record's metadata when it read
// contents this time.
bool is_local_hit(const std::filesystem::path& root, const FingerprintOptions& options,
                  const TaskFiles& files, Lookup& lookup, bool refresh = true) {
  const std::optional<CacheRecord>& record = lookup.record;
  CacheRecord& now = lookup.now;
  if (!record || record->paths_digest != now.paths_digest ||
      record->command_digest != now.command_digest || record->env_digest != now.env_digest ||
      record->outputs_digest != now.outputs_digest || record->python_digest != now.python_digest) {
    return false;
  }
  auto outputs = verify_outputs(root, record->outputs, nanoseconds_now(options));
  if (!outputs) {
    return false;
  }
  now.outputs = std::move(*outputs);
  // Contents read this time under trustworthy metadata: record it, so that
  // the next run need not read them again.
  if (refresh && ((now.stat_digest && record->stat_digest != now.stat_digest) ||
                  now.outputs != record->outputs || now.dependencies != record->dependencies)) {
    (void)platform::replace_file(files.record, format_cache_record(now));
  }
  return true;
}

Result<std::string> key_of(const TaskConfig& task, const std::string& command_line,
                           const Lookup& lookup) {
  return action_key(
      ActionKeyParts{.command_line = command_line,
                     .content_digest = lookup.content,
                     .paths_digest = lookup.fingerprint.paths_digest,
                     .env = lookup.env,
                     .outputs = task.outputs,
                     .platform = current_platform(),
                     .python_env = lookup.python ? lookup.python->remote : std::string()});
}

// Whether the remote takes part for this task at all.
RemoteCache* remote_for(const TaskConfig& task, const CacheContext& context, const Lookup& lookup) {
  if (!task.share || lookup.overlaps || context.remote == nullptr) {
    return nullptr;
  }
  return context.remote->get();
}

// The remote's result for the task, restored into the tree; nothing when it
// has none that may be restored here.
Result<std::optional<RestoreOutcome>> restore(const std::filesystem::path& root,
                                              const FingerprintOptions& options,
                                              const TaskConfig& task, const std::string& key,
                                              RemoteCache& remote, RunFingerprints* shared,
                                              const CacheContext& context, const Lookup& lookup) {
  const std::int64_t now_ns = nanoseconds_now(options);
  RestorePolicy policy;
  // The files the last success left, by path: a restore over an earlier one
  // of many files asks about each of them.
  std::unordered_map<std::string_view, const RecordedOutput*> left;
  left.reserve(lookup.left.size());
  for (const RecordedOutput& output : lookup.left) {
    left.emplace(output.path, &output);
  }
  policy.may_replace = [&](const std::string& path) {
    auto found = left.find(path);
    if (found == left.end()) {
      return false;
    }
    auto current = examine_output(root, path, found->second, now_ns);
    return current && current->sha256 == found->second->sha256 &&
           current->size == found->second->size && current->mode == found->second->mode;
  };
  auto inputs = InputSelector::compile(task.inputs);
  policy.is_input = [&](const std::string& path) { return !inputs || inputs->selects(path); };
  policy.listing_skips = listing_skipper(root, task.outputs, options.settings);
  if (const RemoteCacheSettings* settings = context.remote->settings()) {
    policy.trusted_keys = settings->trusted_keys;
  }
  // Restoring writes into the tree as a command would: files another task
  // reads may change.
  CommandScope writing(shared);
  const auto started = std::chrono::steady_clock::now();
  Result<RestoreOutcome> outcome = restore_from_remote(remote, key, root, task, policy);
  const auto ended = std::chrono::steady_clock::now();
  if (!outcome) {
    if (context.phases != nullptr) {
      context.phases->push_back(TaskPhase{"remote lookup", started, ended});
    }
    context.remote->fail(outcome.error());
    return std::optional<RestoreOutcome>();
  }
  context.remote->lookup_took(outcome->lookup_time);
  // The lookup is the entry's answer; whatever came after it was fetching
  // the entry's files.
  if (context.phases != nullptr) {
    const auto looked_up =
        std::min(ended, started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      outcome->lookup_time));
    context.phases->push_back(TaskPhase{"remote lookup", started, looked_up});
    if (outcome->kind != RestoreOutcome::Kind::Absent && ended > looked_up) {
      context.phases->push_back(TaskPhase{"download", looked_up, ended});
    }
  }
  if (outcome->kind == RestoreOutcome::Kind::Untrusted) {
    context.remote->untrusted_entry();
  }
  if (outcome->kind == RestoreOutcome::Kind::LocalFault) {
    notice(context, "staging",
           "The remote cache's results cannot be downloaded into " +
               std::string(k_staging_directory) + ": " + outcome->reason);
  }
  if (outcome->kind != RestoreOutcome::Kind::Restored) {
    return std::optional<RestoreOutcome>();
  }
  return std::optional<RestoreOutcome>(std::move(*outcome));
}

// The key that signs the run's uploads; null when there is none.
const Ed25519SecretKey* signing_key(const CacheContext& context) {
  const RemoteCacheSettings* settings = context.remote->settings();
  return settings != nullptr && settings->signing_key ? &*settings->signing_key : nullptr;
}

// Uploads the result when the remote takes it; what cannot be shared is
// said once.
void share(const std::filesystem::path& root, const FingerprintOptions& options,
           const TaskConfig& task, const std::string& key,
           const std::vector<RecordedOutput>& outputs, const TaskResult& result,
           const CacheContext& context) {
  RemoteCache* remote = context.remote != nullptr ? context.remote->get() : nullptr;
  if (remote == nullptr || !context.remote->may_write()) {
    return;
  }
  PhaseTimer uploading(context.phases, "upload");
  auto listing = list_output_entries(root, task.outputs, options.settings);
  std::optional<std::string> unshareable =
      listing ? unshareable_reason(outputs, listing->links) : listing.error().message;
  Status uploaded =
      unshareable ? Status(entry_fault(*unshareable))
                  : upload_to_remote(*remote, key, root, outputs, result, signing_key(context));
  if (!uploaded && is_entry_fault(uploaded.error())) {
    notice(context, "unshared",
           "Some results are kept out of the remote cache: " + uploaded.error().message);
  } else if (!uploaded) {
    context.remote->fail(uploaded.error());
  }
}

// After a run of a task that rewrites its own inputs: the record vouches for
// the state the task left, provided nothing but its outputs changed.
Result<bool> vouch_for_state_left(const std::filesystem::path& root,
                                  const FingerprintOptions& options, const TaskConfig& task,
                                  Lookup& lookup) {
  TRY_ASSIGN(InputSelector outputs, InputSelector::compile(task.outputs));
  TRY_ASSIGN(InputFingerprint after, take_fingerprint(root, task.inputs, options));
  TRY_ASSIGN(InputFingerprint others_before, without_outputs(lookup.fingerprint, outputs));
  TRY_ASSIGN(InputFingerprint others_after, without_outputs(after, outputs));
  if (!same_files(others_before, others_after)) {
    return false;
  }
  TRY_ASSIGN(lookup.content, digest_contents(root, after));
  lookup.now.content_digest = lookup.content;
  lookup.now.paths_digest = after.paths_digest;
  lookup.now.stat_digest = after.stat_digest;
  return true;
}

std::filesystem::path variables_file(const std::filesystem::path& root, std::string_view name) {
  return root / k_cache_directory / (cache_file_stem(name) + ".env");
}

std::filesystem::path python_env_file(const std::filesystem::path& root,
                                      const std::string& digest) {
  return root / k_python_env_directory / digest;
}

// What changed in the Python environment since the record `before` was
// written, read against the environment kept under its digest.
std::string python_change(const std::filesystem::path& root, const CacheRecord& before,
                          const Lookup& lookup) {
  if (!before.python_digest.empty() && lookup.python) {
    auto text = platform::read_file(python_env_file(root, before.python_digest),
                                    std::size_t{64} << 20, platform::LastLink::Refuse);
    auto old = text ? parse_python_env(*text) : std::nullopt;
    if (old) {
      if (auto change = python_env_change(*old, lookup.python->env)) {
        return *change;
      }
    }
  }
  return "Python environment changed";
}

DigestOf digests_from(DigestIndex* index) {
  if (index == nullptr) {
    return {};
  }
  return [index](const std::string& relative) {
    return index->last_digest(relative).value_or(std::string());
  };
}

// Kept beside the record after a success: which files it read, with their
// digests, and a digest of each `input_env` variable, so that the next miss
// can say what changed. Never the variables' values: they may be secrets. A
// task without `input_env` keeps no digests; its empty list never changes
// unnoticed, since the record's digest of the whole list would differ.
void store_explanation(const std::filesystem::path& root, const std::string& name,
                       const Lookup& lookup, RunFingerprints* shared) {
  DigestIndex* index = shared != nullptr ? &shared->index() : nullptr;
  // A task that rewrote its inputs has a content digest of after its run,
  // which its list of before does not describe: such a list is its own.
  const bool shareable = shared != nullptr && !lookup.overlaps;
  store_input_list(root, name, lookup.fingerprint, digests_from(index),
                   shareable ? &shared->input_lists() : nullptr,
                   shareable ? lookup.content : std::string());
  if (!lookup.env.empty()) {
    (void)platform::replace_file(variables_file(root, name),
                                 format_variable_digests(variable_digests(lookup.env)));
  }
  // One file per environment, named by its digest, shared by every task
  // keyed on it: written once, never changed.
  if (lookup.python) {
    const auto file = python_env_file(root, lookup.python->local);
    if (!platform::path_exists(file)) {
      (void)platform::make_directory(root / k_python_env_directory);
      (void)platform::replace_file(file, format_python_env(lookup.python->env));
    }
  }
}

// What the task's dependencies did that its last success did not see.
DependencyVerdict dependency_verdict_for(const Lookup& lookup, const CacheContext& context) {
  return dependency_verdict(lookup.previous ? &lookup.previous->dependencies : nullptr,
                            context.dependencies);
}

// The paths and digests of recorded outputs, as dependents compare them.
OutputFiles files_of(const std::vector<RecordedOutput>& outputs) {
  OutputFiles files;
  files.reserve(outputs.size());
  for (const RecordedOutput& output : outputs) {
    files.push_back(ProducedFile{output.path, output.sha256});
  }
  return files;
}

// What the outputs of a task that declares some held as it ended.
std::shared_ptr<const OutputFiles> outputs_left(const TaskConfig& task,
                                                const std::vector<RecordedOutput>& outputs) {
  if (task.outputs.empty()) {
    return nullptr;
  }
  return std::make_shared<const OutputFiles>(files_of(outputs));
}

// What changed since the last success, for a task that is about to run.
MissFacts gather_miss_facts(const std::filesystem::path& root, const FingerprintOptions& options,
                            const std::string& name, const Lookup& lookup,
                            const CacheContext& context, DigestIndex* index) {
  MissFacts facts;
  facts.forced = context.force;
  facts.dependency = dependency_verdict_for(lookup, context).reason;
  facts.has_record = lookup.previous.has_value();
  facts.last_failure = last_failure(root, name);
  // Nothing below could outrank these.
  if (!lookup.previous || context.force) {
    return facts;
  }
  const CacheRecord& before = *lookup.previous;
  const CacheRecord& now = lookup.now;
  facts.command_changed = before.command_digest != now.command_digest;
  if (before.env_digest != now.env_digest) {
    auto text = platform::read_file(variables_file(root, name), std::size_t{1} << 20,
                                    platform::LastLink::Refuse);
    auto old = text ? parse_variable_digests(*text) : std::nullopt;
    if (old) {
      facts.env_changed = changed_variables(*old, variable_digests(lookup.env));
    }
    if (facts.env_changed.empty()) {
      // No digests of the last success to compare with: the list as a whole.
      facts.env_changed = {"input_env"};
    }
  }
  if (before.python_digest != now.python_digest) {
    facts.python_changed = python_change(root, before, lookup);
  }
  facts.outputs_declared_changed = before.outputs_digest != now.outputs_digest;
  if (before.content_digest != lookup.content || before.paths_digest != now.paths_digest) {
    facts.inputs_changed = true;
    if (auto files =
            load_input_list(root, name, before.content_digest + ' ' + before.paths_digest)) {
      FileChanges changes =
          compare_files(std::move(*files), input_files(lookup.fingerprint, digests_from(index)));
      facts.changed = std::move(changes.changed);
      facts.added = std::move(changes.added);
      facts.removed = std::move(changes.removed);
    }
  }
  // The outputs are examined (which may mean reading them) only when
  // nothing above already explains the run.
  if (facts.command_changed || !facts.env_changed.empty() || facts.python_changed ||
      facts.outputs_declared_changed || facts.inputs_changed) {
    return facts;
  }
  const std::int64_t now_ns = nanoseconds_now(options);
  for (const RecordedOutput& output : before.outputs) {
    auto current = examine_output(root, output.path, &output, now_ns);
    if (!current) {
      facts.output_missing = output.path;
      break;
    }
    if (!facts.output_changed && (current->sha256 != output.sha256 ||
                                  current->size != output.size || current->mode != output.mode)) {
      facts.output_changed = output.path;
    }
  }
  return facts;
}

std::filesystem::path auto_inputs_file(const std::filesystem::path& root, const std::string& name) {
  return root / k_cache_directory / (cache_file_stem(name) + ".auto");
}

// Why an `auto` task must run whatever else its record says: it has no
// record of what it read yet, or something it read, listed or probed is no
// longer as it was.
std::optional<std::string> auto_inputs_reason(const std::filesystem::path& root,
                                              const std::string& name) {
  auto text = platform::read_file(auto_inputs_file(root, name), platform::k_config_file_limit * 16,
                                  platform::LastLink::Refuse);
  auto recorded = text ? parse_auto_inputs(*text) : std::nullopt;
  if (!recorded) {
    return "no record of what it reads yet";
  }
  return auto_input_change(*recorded, look_again(root, *recorded));
}

// After a stored success: keeps what the traced run looked at, as it is now,
// beside the record. False, and the task has no such list (so its record
// serves nothing), when the run was not traced or ran a program that could
// not be.
std::optional<std::vector<AutoInput>> record_auto_inputs(const std::filesystem::path& root,
                                                         const std::string& name,
                                                         const TaskConfig& task,
                                                         const TaskResult& result,
                                                         const CacheContext& context) {
  std::filesystem::path file = auto_inputs_file(root, name);
  auto forget = [&] {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    return std::optional<std::vector<AutoInput>>();
  };
  if (!result.trace) {
    notice(context, "auto-untraced",
           "inputs = [\"auto\"] needs the tracer, which this build or machine lacks: such tasks "
           "are never cached");
    return forget();
  }
  auto absolute = platform::canonical_path(root);
  if (!absolute) {
    return forget();
  }
  if (!result.trace->untraceable.empty()) {
    std::string program = result.trace->untraceable.front();
    std::string prefix = platform::lexically_normal(absolute->string()) + "/";
    if (program.starts_with(prefix)) {
      program.erase(0, prefix.size());
    }
    notice(context, "auto-opaque " + name,
           name + " runs " + program +
               ", which cannot be traced: with inputs = [\"auto\"] it is never cached");
    return forget();
  }
  auto inputs = auto_inputs_of(*result.trace, platform::lexically_normal(absolute->string()), task);
  if (!inputs) {
    return forget();
  }
  std::vector<AutoInput> now = look_again(root, *inputs);
  if (Status stored = platform::replace_file(file, format_auto_inputs(now)); !stored) {
    note_local_failure(context, stored.error());
    return forget();
  }
  return now;
}

// The shared cache's key of the manifest of an `auto` task: known before
// running (the command, the Python environment, the explicit inputs).
std::string manifest_key(const std::string& cache_key) {
  auto digest = sha256_hex("vortan auto manifest\n" + cache_key);
  return digest ? *digest : cache_key;
}

// The key one read set's result is kept under: the task's key and the
// digests of what the set names, as they are here.
std::string read_set_key(const std::string& cache_key, const std::vector<AutoInput>& now) {
  auto digest = sha256_hex(cache_key + "\n" + format_auto_inputs(now));
  return digest ? *digest : cache_key;
}

// The read sets the remote's manifest lists; none when it has none or
// cannot be read (an entry fault is a miss; a transport fault ends the
// remote's use for the run).
std::vector<std::vector<AutoInput>> fetch_manifest(const std::filesystem::path& root,
                                                   RemoteCache& remote,
                                                   const std::string& cache_key,
                                                   const CacheContext& context) {
  Result<std::optional<ActionResult>> entry = remote.get_action(manifest_key(cache_key));
  if (!entry) {
    if (!is_entry_fault(entry.error())) {
      context.remote->fail(entry.error());
    }
    return {};
  }
  if (!*entry || (*entry)->output_files.size() != 1) {
    return {};
  }
  const BlobDigest& digest = (*entry)->output_files.front().digest;
  if (digest.size_bytes > k_action_limit) {
    return {};
  }
  std::filesystem::path staging = root / k_staging_directory;
  if (!platform::make_directories(staging)) {
    return {};
  }
  std::filesystem::path file = staging / ("manifest-" + digest.hash);
  Result<BlobDigest> got = remote.get_blob(digest, file);
  if (!got) {
    if (!is_entry_fault(got.error())) {
      context.remote->fail(got.error());
    }
    return {};
  }
  auto text = platform::read_file(file, k_action_limit, platform::LastLink::Refuse);
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
  auto sets = text ? parse_auto_manifest(*text) : std::nullopt;
  return sets ? *sets : std::vector<std::vector<AutoInput>>{};
}

// A read-write run's set joins the manifest, newest first.
void add_to_manifest(const std::filesystem::path& root, RemoteCache& remote,
                     const std::string& cache_key, const std::vector<AutoInput>& set,
                     const CacheContext& context) {
  std::string text =
      format_auto_manifest(manifest_with(fetch_manifest(root, remote, cache_key, context), set));
  auto hash = sha256_hex(text);
  if (!hash) {
    return;
  }
  BlobDigest digest{*hash, text.size()};
  Status stored = remote.put_blob_bytes(digest, text);
  if (stored) {
    ActionResult entry;
    entry.output_files.push_back(RemoteOutputFile{.path = "manifest", .digest = digest});
    stored = remote.put_action(manifest_key(cache_key), entry);
  }
  if (!stored && !is_entry_fault(stored.error())) {
    context.remote->fail(stored.error());
  }
}

}  // namespace

Result<TaskResult> execute_task_in(const std::filesystem::path& root,
                                   const FingerprintOptions& options, const std::string& name,
                                   const TaskConfig& task,
                                   const std::vector<std::string>& extra_args,
                                   const std::string& command_line, bool capture,
                                   CommandRunner& runner, RunFingerprints* shared,
                                   const CacheContext& context) {
  const TaskFiles files{name, root / k_cache_directory / cache_record_name(name)};
  // Extra arguments change what the command does without changing its
  // inputs, so such a run can neither use nor make a cache entry. A task
  // without inputs has nothing that could tell a stale result from a good
  // one: it always runs, and its outputs are not recorded. Nor has a
  // daemon's, whose service may have gone since.
  auto claim = [&context] { return context.claim && context.claim(); };
  if ((task.inputs.empty() && !task.auto_inputs) || task.daemon || !extra_args.empty()) {
    claim();
    TRY_ASSIGN(TaskResult result,
               run_uncached(task, command_line, capture, runner, shared, context.place));
    result.reason = miss_reason(MissFacts{.forced = context.force,
                                          .extra_args = !extra_args.empty(),
                                          .no_inputs = true,
                                          .daemon = task.daemon});
    return result;
  }
  DigestIndex* index = shared != nullptr ? &shared->index() : nullptr;
  // A hit is found without claiming the task; a miss claims it, and looks
  // again when another process held it meanwhile.
  bool claimed = false;
  Lookup lookup;
  bool bypass = false;
  bool local_hit = false;
  std::string cache_key;
  std::optional<std::string> auto_reason;
  TaskResult hit;
  hit.success = true;
  hit.cached = true;
  while (true) {
    std::optional<PhaseTimer> fingerprinting(std::in_place, context.phases, "fingerprint");
    TRY_ASSIGN(lookup, look_up(root, options, task, command_line, files, shared, context, index));
    if (context.hit_keys) {
      TRY_ASSIGN(cache_key, key_of(task, command_identity(command_line, context.place), lookup));
    }
    fingerprinting.reset();
    // A dependency's outputs changed under the task, or what an `auto` task
    // read: neither its own record nor the remote's entry, which knows
    // nothing of them, can serve it.
    auto_reason = task.auto_inputs ? auto_inputs_reason(root, name) : std::nullopt;
    bypass =
        context.force || dependency_verdict_for(lookup, context).run || auto_reason.has_value();
    local_hit = !bypass && is_local_hit(root, options, files, lookup);
    if (local_hit || claimed) {
      break;
    }
    claimed = true;
    if (!claim()) {
      break;
    }
  }
  // A miss always needs its key; a hit's is taken only for those who show it.
  if (!context.hit_keys && !local_hit) {
    std::optional<PhaseTimer> keying(std::in_place, context.phases, "fingerprint");
    TRY_ASSIGN(cache_key, key_of(task, command_identity(command_line, context.place), lookup));
  }
  if (!local_hit || context.hit_keys) {
    hit.cache_key = cache_key;
  }
  if (local_hit) {
    hit.outputs_left = outputs_left(task, lookup.now.outputs);
    // A read-write run fills in what the remote lacks, as it would upload
    // the result of a run.
    RemoteCache* remote = task.auto_inputs ? nullptr : remote_for(task, context, lookup);
    if (remote != nullptr && context.remote->may_write()) {
      TRY_ASSIGN(std::string key,
                 key_of(task, command_identity(command_line, context.place), lookup));
      std::optional<PhaseTimer> asking(std::in_place, context.phases, "remote lookup");
      Result<std::optional<ActionResult>> there = remote->get_action(key);
      asking.reset();
      // A signing writer also replaces an entry it did not sign (one from
      // before signing, or from a key since rotated out), so that readers
      // trusting its key find one they may restore.
      Result<bool> signed_here = true;
      if (const Ed25519SecretKey* signer = signing_key(context); signer && there && *there) {
        // The remote never fails a task: a key that yields no public key
        // counts as one that signed nothing.
        auto public_key = signer->public_key();
        signed_here = public_key ? is_signed_by(*remote, key, **there, root, *public_key)
                                 : Result<bool>(false);
      }
      if (!there && !is_entry_fault(there.error())) {
        context.remote->fail(there.error());
      } else if (!signed_here) {
        context.remote->fail(signed_here.error());
      } else if (!there || !*there || !*signed_here) {
        share(root, options, task, key, lookup.now.outputs, hit, context);
      }
    }
    if (context.replay) {
      load_replay(replay_file(root, name), hit);
    }
    if (shared == nullptr || shared->may_have_failed(name)) {
      remember_outcome(root, name, hit);
    }
    return hit;
  }

  // Gathered before anything runs: the run itself may change what is
  // compared.
  const std::optional<std::string> reason =
      !context.reasons ? std::nullopt
      : auto_reason && !context.force
          ? auto_reason
          : miss_reason(gather_miss_facts(root, options, name, lookup, context, index));
  std::string key;
  // What an `auto` task's traced success read, as kept beside its record.
  std::optional<std::vector<AutoInput>> read_set;
  // An `auto` task's own record may be missing or stale (a fresh checkout)
  // while the remote still has a result for what it reads here.
  const bool remote_bypass = context.force || dependency_verdict_for(lookup, context).run;
  if (RemoteCache* remote = remote_bypass ? nullptr : remote_for(task, context, lookup)) {
    // The keys to ask for: the task's own, or for an `auto` task one per
    // read set the manifest lists, each digested here.
    std::vector<std::pair<std::string, std::optional<std::vector<AutoInput>>>> candidates;
    if (!task.auto_inputs) {
      candidates.emplace_back(cache_key, std::nullopt);
    } else {
      for (const auto& set : fetch_manifest(root, *remote, cache_key, context)) {
        std::vector<AutoInput> now = look_again(root, set);
        candidates.emplace_back(read_set_key(cache_key, now), std::move(now));
      }
    }
    for (auto& [candidate, set_here] : candidates) {
      TRY_ASSIGN(auto restored,
                 restore(root, options, task, candidate, *remote, shared, context, lookup));
      if (!restored) {
        continue;
      }
      lookup.now.outputs = std::move(restored->outputs);
      // The explanation is written only beside a record that was: a state
      // directory that refused the record takes nothing else either.
      if (Status stored = store(root, files.record, files.name, lookup.now); !stored) {
        note_local_failure(context, stored.error());
      } else {
        store_explanation(root, files.name, lookup, shared);
        if (set_here) {
          if (Status kept = platform::replace_file(auto_inputs_file(root, name),
                                                   format_auto_inputs(*set_here));
              !kept) {
            note_local_failure(context, kept.error());
          }
        }
      }
      hit.from_remote = true;
      hit.outputs_left = outputs_left(task, lookup.now.outputs);
      if (restored->produced_in.count() > 0) {
        hit.produced_in = restored->produced_in;
      }
      hit.reason = reason;
      // What the remote's run printed replaces what an older local run
      // kept, so that a later local hit shows the same.
      if (context.replay) {
        fetch_printed_output(*remote, root, *restored, k_replay_limit, hit);
        hit.replayed = !hit.captured_stdout.empty() || !hit.captured_stderr.empty();
      }
      save_replay(replay_file(root, name), hit);
      remember_outcome(root, name, hit);
      return hit;
    }
  }

  TRY_ASSIGN(TaskResult result,
             run_uncached(task, command_line, capture, runner, shared, context.place));
  result.reason = reason;
  result.cache_key = cache_key;
  remember_outcome(root, name, result);
  if (!result.success) {
    return result;
  }
  // Outputs that cannot be listed or read leave nothing stored: the task
  // runs again next time rather than vouch for files it never saw.
  auto paths = list_outputs(root, task.outputs, options.settings);
  if (!paths) {
    return result;
  }
  auto outputs = record_outputs(root, *paths, {}, nanoseconds_now(options));
  if (!outputs) {
    return result;
  }
  TRY_ASSIGN(InputSelector inputs, InputSelector::compile(task.inputs));
  for (const std::string& path : *paths) {
    lookup.overlaps = lookup.overlaps || inputs.selects(path);
  }
  if (lookup.overlaps) {
    auto vouched = vouch_for_state_left(root, options, task, lookup);
    if (!vouched || !*vouched) {
      return result;
    }
  }
  lookup.now.outputs = std::move(*outputs);
  if (Status stored = store(root, files.record, files.name, lookup.now); !stored) {
    note_local_failure(context, stored.error());
  } else {
    store_explanation(root, files.name, lookup, shared);
    // Written after the record: until it is there, the record serves nothing.
    if (task.auto_inputs) {
      read_set = record_auto_inputs(root, name, task, result, context);
      if (!read_set) {
        return result;  // nothing of it may be shared either
      }
    }
  }
  result.outputs_left = outputs_left(task, lookup.now.outputs);
  save_replay(replay_file(root, name), result);
  if (RemoteCache* remote = remote_for(task, context, lookup)) {
    if (task.auto_inputs) {
      if (read_set && context.remote->may_write()) {
        share(root, options, task, read_set_key(cache_key, *read_set), lookup.now.outputs, result,
              context);
        add_to_manifest(root, *remote, cache_key, *read_set, context);
      }
      return result;
    }
    if (key.empty()) {
      TRY_ASSIGN(key, key_of(task, command_identity(command_line, context.place), lookup));
    }
    share(root, options, task, key, lookup.now.outputs, result, context);
  }
  return result;
}

Result<CachePrediction> predict_task_in(const std::filesystem::path& root,
                                        const FingerprintOptions& options, const std::string& name,
                                        const TaskConfig& task,
                                        const std::vector<std::string>& extra_args,
                                        const std::string& command_line, DigestIndex* index,
                                        const CacheContext& context) {
  CachePrediction prediction;
  if ((task.inputs.empty() && !task.auto_inputs) || task.daemon || !extra_args.empty()) {
    prediction.reason = miss_reason(MissFacts{.forced = context.force,
                                              .extra_args = !extra_args.empty(),
                                              .no_inputs = true,
                                              .daemon = task.daemon});
    return prediction;
  }
  const TaskFiles files{name, root / k_cache_directory / cache_record_name(name)};
  TRY_ASSIGN(Lookup lookup,
             look_up(root, options, task, command_line, files, nullptr, context, index));
  TRY_ASSIGN(prediction.cache_key,
             key_of(task, command_identity(command_line, context.place), lookup));
  const std::optional<std::string> auto_reason =
      task.auto_inputs ? auto_inputs_reason(root, name) : std::nullopt;
  if (auto_reason && !context.force) {
    prediction.reason = auto_reason;
    return prediction;
  }
  if (!context.force && !dependency_verdict_for(lookup, context).run &&
      is_local_hit(root, options, files, lookup, false)) {
    prediction.cached = true;
    prediction.outputs_left = outputs_left(task, lookup.now.outputs);
    return prediction;
  }
  prediction.reason = miss_reason(gather_miss_facts(root, options, name, lookup, context, index));
  return prediction;
}

Result<TaskResult> execute_task(const std::string& name, const TaskConfig& task,
                                RunFingerprints& fingerprints,
                                const std::vector<std::string>& extra_args,
                                const std::string& command_line, bool capture,
                                CommandRunner& runner, const CacheContext& context) {
  fingerprints.task_taken(name);
  return execute_task_in(fingerprints.root(), fingerprints.options(), name, task, extra_args,
                         command_line, capture, runner, &fingerprints, context);
}

namespace {

std::optional<CacheRecord> read_record(const std::filesystem::path& file) {
  auto text = platform::read_file(file, k_record_limit);
  return text ? parse_cache_record(*text) : std::nullopt;
}

bool same_outputs(const std::vector<RecordedOutput>& a, const std::vector<RecordedOutput>& b) {
  return std::equal(
      a.begin(), a.end(), b.begin(), b.end(), [](const RecordedOutput& x, const RecordedOutput& y) {
        return x.path == y.path && x.sha256 == y.sha256 && x.size == y.size && x.mode == y.mode;
      });
}

// What dependent `name`'s record saw of `task`'s outputs becomes `after`,
// when it saw `before`, as this run stored it.
void settle_seen(const std::filesystem::path& root, const std::string& name,
                 const std::string& task, const OutputFiles& before, const OutputFiles& after) {
  const auto file = root / k_cache_directory / cache_record_name(name);
  auto record = read_record(file);
  if (!record) {
    return;
  }
  auto seen = std::find_if(record->dependencies.begin(), record->dependencies.end(),
                           [&](const SeenOutputs& entry) { return entry.task == task; });
  if (seen == record->dependencies.end() || seen->files != before) {
    return;
  }
  seen->files = after;
  (void)platform::replace_file(file, format_cache_record(*record));
}

}  // namespace

void settle_outputs(const std::filesystem::path& root, const FingerprintOptions& options,
                    const std::vector<OutputsToSettle>& tasks) {
  const std::int64_t now_ns = nanoseconds_now(options);
  for (const OutputsToSettle& settle : tasks) {
    if (settle.left == nullptr) {
      continue;
    }
    const auto file = root / k_cache_directory / cache_record_name(settle.task);
    auto record = read_record(file);
    if (!record || files_of(record->outputs) != *settle.left) {
      continue;
    }
    // A task whose inputs hold its outputs would need a new fingerprint:
    // it runs again instead, as after any change to its inputs.
    auto inputs = InputSelector::compile(settle.inputs);
    if (!inputs ||
        std::any_of(record->outputs.begin(), record->outputs.end(),
                    [&](const RecordedOutput& output) { return inputs->selects(output.path); })) {
      continue;
    }
    std::vector<RecordedOutput> now;
    now.reserve(record->outputs.size());
    for (const RecordedOutput& output : record->outputs) {
      auto current = examine_output(root, output.path, &output, now_ns);
      if (!current) {
        break;
      }
      now.push_back(std::move(*current));
    }
    if (now.size() != record->outputs.size() || same_outputs(now, record->outputs)) {
      continue;
    }
    record->outputs = std::move(now);
    if (!platform::replace_file(file, format_cache_record(*record))) {
      continue;
    }
    const OutputFiles after = files_of(record->outputs);
    if (after == *settle.left) {
      continue;
    }
    for (const std::string& dependent : settle.dependents) {
      settle_seen(root, dependent, settle.task, *settle.left, after);
    }
  }
}

}  // namespace vortan
