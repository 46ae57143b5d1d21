#include "cache/task_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <thread>

#include "cache/fingerprint.h"
#include "platform/env.h"

namespace vortan {

namespace {

// A stored fingerprint is exactly 64 hex digits; reading one byte more tells
// a longer file (say, with a trailing newline) from a match.
constexpr std::size_t k_digest_length = 64;

std::string read_cached_digest(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return {};
  }
  char buffer[k_digest_length + 1];
  std::size_t filled = 0;
  while (filled < sizeof buffer) {
    ssize_t n = ::read(fd, buffer + filled, sizeof buffer - filled);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return std::string(buffer, filled);
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Replaces the cache file through a uniquely named temporary file and a
// rename, so a crash never leaves half a digest and two runs writing the same
// task never interleave. Failures are ignored: the task simply runs again
// next time.
void store_digest(const std::filesystem::path& root, const std::filesystem::path& target,
                  const std::string& digest) {
  // 0777 before the umask, as any directory the user creates.
  ::mkdir((root / ".vortan").c_str(), 0777);
  auto directory = root / k_cache_directory;
  ::mkdir(directory.c_str(), 0777);

  static std::atomic<unsigned long> counter{0};
  std::string unique = ".tmp-" + std::to_string(::getpid()) + "-" +
                       std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())) +
                       "-" + std::to_string(counter.fetch_add(1));
  auto temporary = directory / unique;
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    return;
  }
  bool written = write_all(fd, digest);
  written = ::close(fd) == 0 && written;
  if (!written || ::rename(temporary.c_str(), target.c_str()) != 0) {
    ::unlink(temporary.c_str());
  }
}

bool kept_in_name(unsigned char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || (c == '.' && !first);
}

}  // namespace

std::string cache_file_name(std::string_view name) {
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
  file += ".hash";
  return file;
}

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
  if (read_cached_digest(cache_file) == digest) {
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
                                const std::vector<std::string>& extra_args,
                                const std::string& command_line, bool capture,
                                CommandRunner& runner) {
  platform::IgnoreSettings settings;
  if (auto home = platform::get_env("HOME"); home && !home->empty()) {
    settings.home = *home;
  }
  if (auto xdg = platform::get_env("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
    settings.xdg_config_home = *xdg;
  }
  return execute_task_in(".", settings, name, task, extra_args, command_line, capture, runner);
}

}  // namespace vortan
