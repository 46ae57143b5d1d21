/*
 * Puts the tracer library carried in the program on disk and sets up the file that takes a traced
 * command's report. `install_tracer` gives the library's path, `TraceRecorder::start` pairs it
 * with a new file that has no name, `environment` yields the variables for the command, and
 * `collect` reads the file back. The recorder has to outlive the use of those variables, since
 * they refer to its open descriptor. With VORTAN_PORTABLE defined there is no library and
 * installing fails.
 */
#include "platform/tracer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/files.h"
#include "util/sha256.h"

namespace vortan::platform {

#ifndef VORTAN_PORTABLE
extern const unsigned char k_tracer_image[];
extern const std::size_t k_tracer_image_size;
#endif

bool tracer_built_in() {
#ifdef VORTAN_PORTABLE
  return false;
#else
  return true;
#endif
}

#ifndef VORTAN_PORTABLE
namespace {

// A relative XDG_CACHE_HOME is passed over like an empty one: with "cache" there and HOME=/home/u
// the result is /home/u/.cache.
std::optional<std::filesystem::path> cache_home(const Env& env) {
  auto xdg = env.find("XDG_CACHE_HOME");
  if (xdg != env.end() && !xdg->second.empty() && xdg->second.front() == '/') {
    return std::filesystem::path(xdg->second);
  }
  auto home = env.find("HOME");
  if (home != env.end() && !home->second.empty()) {
    return std::filesystem::path(home->second) / ".cache";
  }
  return std::nullopt;
}

// Refuses a directory another user could put a library into.
Status check_private_directory(const std::filesystem::path& directory) {
  struct stat st {};
  // `lstat` does not follow a link in the last component, so a symbolic link fails the directory
  // test below.
  if (::lstat(directory.c_str(), &st) != 0) {
    return os_error(errno);
  }
  // 022 covers the write bits of group and others: 0755 passes, while 0775 leaves 020 and is
  // refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return make_error(directory.string() +
                      " is not a directory of this user's that only this user can write");
  }
  return ok();
}

Result<std::filesystem::path> write_tracer(const Env& env) {
  std::string_view image(reinterpret_cast<const char*>(k_tracer_image), k_tracer_image_size);
  auto home = cache_home(env);
  if (!home) {
    return make_error("no cache directory for the tracer: HOME is not set");
  }
  std::filesystem::path directory = *home / "vortan" / "tracer";
  TRY(make_directories(directory));
  TRY(check_private_directory(directory));
  TRY_ASSIGN(std::string digest, sha256_hex(image));
  // The digest's first 16 characters are in the name, so a build with a different image writes
  // beside this file instead of over it.
  std::filesystem::path library =
      directory / ("libvortan_trace-" VORTAN_VERSION "-" + digest.substr(0, 16) + ".so");
  auto existing = read_file(library);
  // The whole content is compared, because the name alone does not prove what the file holds; a
  // file that differs or cannot be read is written anew.
  if (existing.has_value() && existing.value() == image) {
    return library;
  }
  TRY(replace_file(library, image));
  return library;
}

}  // namespace
#endif

Result<std::filesystem::path> install_tracer(const Env& env) {
#ifdef VORTAN_PORTABLE
  (void)env;
  return make_error("this build of vortan carries no tracer");
#else
  // Remembered by where it went, so the file is compared once a process.
  static std::mutex lock;
  static std::map<std::filesystem::path, std::filesystem::path> installed;
  // Held through the write, so threads calling at once do not install the library twice. A failure
  // is not remembered, and the next call tries again.
  std::lock_guard guard(lock);
  auto home = cache_home(env);
  if (home) {
    auto found = installed.find(*home);
    if (found != installed.end()) {
      return found->second;
    }
  }
  TRY_ASSIGN(std::filesystem::path library, write_tracer(env));
  // `home` has a value here, since `write_tracer` fails without one.
  installed[*home] = library;
  return library;
#endif
}

Result<TraceRecorder> TraceRecorder::start(const std::filesystem::path& library) {
  std::error_code error;
  std::filesystem::path dir = std::filesystem::temp_directory_path(error);
  if (error) {
    dir = "/tmp";
  }
  UniqueFd fd;
#ifdef O_TMPFILE
  fd.reset(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_APPEND | O_CLOEXEC, 0600));
#endif
  // Also reached when O_TMPFILE is defined but the file system does not support it.
  if (!fd.valid()) {
    std::string name = (dir / "vortan-trace-XXXXXX").string();
    // `mkostemp` fills in the X's in place, so `name` holds the real path for the unlink below.
    fd.reset(::mkostemp(name.data(), O_CLOEXEC | O_APPEND));
    if (!fd.valid()) {
      return os_error(errno);
    }
    ::unlink(name.c_str());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return os_error(errno);
  }
  return TraceRecorder(std::move(fd), library, static_cast<unsigned long>(st.st_dev),
                       static_cast<unsigned long>(st.st_ino));
}

std::vector<std::pair<std::string, std::string>> TraceRecorder::environment(
    const std::string& preload) const {
  // The descriptor number means something only in the process whose pid goes with it. With pid
  // 1200, descriptor 7, device 2049 and inode 55 the text after the first field is
  // ":1200:7:2049:55".
  std::string setting = std::to_string(k_trace_descriptor) + ":" + std::to_string(::getpid()) +
                        ":" + std::to_string(fd_.get()) + ":" + std::to_string(dev_) + ":" +
                        std::to_string(ino_);
  // The loader searches preloaded libraries in order, so the tracer comes ahead of those in
  // `preload`.
  std::string preloads = library_.string();
  if (!preload.empty()) {
    preloads += " " + preload;
  }
  return {{"LD_PRELOAD", preloads}, {"VORTAN_TRACE", setting}};
}

Result<std::string> TraceRecorder::collect() const {
  std::string text;
  char buffer[65536];
  off_t offset = 0;
  while (true) {
    // `pread` leaves the file offset alone, so each call reads from the start. A short read just
    // moves `offset` on; only 0 ends the loop.
    ssize_t got = ::pread(fd_.get(), buffer, sizeof buffer, offset);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return os_error(errno);
    }
    if (got == 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
    offset += got;
  }
  return text;
}

}  // namespace vortan::platform
