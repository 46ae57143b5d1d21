#include "cache/task_cache.h"

#include "cache/fingerprint.h"
#include "platform/env.h"
#include "platform/files.h"
#include "util/sha256.h"

namespace vortan {

namespace {

// A stored fingerprint is exactly 64 hex digits; reading one byte more tells
// a longer file (say, with a trailing newline) from a match.
constexpr std::size_t k_digest_length = 64;

// Replaces the cache file atomically, so a crash never leaves half a digest
// and two runs writing the same task never interleave. Failures are ignored:
// the task simply runs again next time.
void store_digest(const std::filesystem::path& root, const std::filesystem::path& target,
                  const std::string& digest) {
  // Version control is told to leave the state directory alone.
  (void)platform::create_untracked_directory(root / ".vortan");
  (void)platform::make_directory(root / k_cache_directory);
  (void)platform::replace_file(target, digest);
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

Result<TaskResult> execute_task_in(const std::filesystem::path& root,
                                   const platform::IgnoreSettings& settings,
                                   const std::string& name, const TaskConfig& task,
                                   const std::vector<std::string>& extra_args,
                                   const std::string& command_line, bool capture,
                                   CommandRunner& runner) {
  auto cache_file = root / k_cache_directory / cache_file_name(name);
  // Extra arguments change what the command does without changing its
  // inputs, so such a run can neither use nor make a cache entry.
  if (task.inputs.empty() || !extra_args.empty()) {
    TRY_ASSIGN(TaskResult result, runner.run(command_line, task.allow_exit_codes, capture));
    result.cached = false;
    return result;
  }
  TRY_ASSIGN(std::string digest,
             compute_fingerprint(root, task.inputs,
                                 FingerprintOptions{.settings = settings, .prune = true}));
  if (platform::read_file_prefix(cache_file, k_digest_length + 1) == digest) {
    TaskResult hit;
    hit.success = true;
    hit.cached = true;
    return hit;
  }
  TRY_ASSIGN(TaskResult result, runner.run(command_line, task.allow_exit_codes, capture));
  result.cached = false;
  if (result.success) {
    store_digest(root, cache_file, digest);
  }
  return result;
}

Result<TaskResult> execute_task(const std::string& name, const TaskConfig& task,
                                const platform::IgnoreSettings& settings,
                                const std::vector<std::string>& extra_args,
                                const std::string& command_line, bool capture,
                                CommandRunner& runner) {
  return execute_task_in(".", settings, name, task, extra_args, command_line, capture, runner);
}

}  // namespace vortan
