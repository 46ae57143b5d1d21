/*
 * Creates files that vanish again unless they are completed, and places files below a root
 * directory one path component at a time. A NewFile unlinks its path on destruction until `finish`
 * sets `kept_`. In ContainedTree, `state`, `make_parents` and `move_into` all reach the target's
 * parent through `open_parent`; where directories are missing, `make_parents` has to run before
 * `move_into`. It records what it made in `created_`, which `remove_created_directories` uses up.
 * `staging_name` and `remove_abandoned_staging` depend on the same "pid-number" format, so change
 * them together.
 */
#include "platform/new_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <utility>

#include "platform/files.h"

namespace vortan::platform {

Result<NewFile> NewFile::create(const std::filesystem::path& path, unsigned mode) {
  // O_EXCL makes an existing entry, even a dangling link, fail with EEXIST instead of being
  // opened. The file starts as 0600, so nobody else can open it before fchmod sets the final bits.
  UniqueFd fd(retry_on_interrupt(
      [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); }));
  if (!fd.valid()) {
    return wrap(os_error(errno), "Failed to create file: " + path.string());
  }
  // The umask would narrow `mode`; the caller asked for these bits.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
    // Saved first, because closing and unlinking may overwrite errno.
    int error = errno;
    fd.reset();
    ::unlink(path.c_str());
    return wrap(os_error(error), "Failed to create file: " + path.string());
  }
  return NewFile(path, std::move(fd));
}

// The source is marked as kept, or its destructor would unlink the file that now belongs to the
// new object.
NewFile::NewFile(NewFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::move(other.fd_)),
      kept_(std::exchange(other.kept_, true)) {}

NewFile::~NewFile() {
  fd_.reset();
  if (!kept_) {
    ::unlink(path_.c_str());
  }
}

Status NewFile::append(std::string_view bytes) {
  if (!fd_.valid()) {
    return os_error(EBADF);
  }
  Status written = write_all(fd_.get(), bytes);
  if (!written) {
    return wrap(std::move(written).error(), "Failed to write file: " + path_.string());
  }
  return ok();
}

Status NewFile::finish() {
  if (!fd_.valid()) {
    return os_error(EBADF);
  }
  Status closed = fd_.close();
  if (!closed) {
    return wrap(std::move(closed).error(), "Failed to write file: " + path_.string());
  }
  // Set only after a successful close, so after a failed one the destructor still removes the
  // file.
  kept_ = true;
  return ok();
}

Result<ContainedTree> ContainedTree::open(const std::filesystem::path& root) {
  UniqueFd fd(
      retry_on_interrupt([&] { return ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!fd.valid()) {
    return wrap(os_error(errno), "Failed to open directory: " + root.string());
  }
  return ContainedTree(root, std::move(fd));
}

ContainedTree::ContainedTree(ContainedTree&& other) noexcept = default;

ContainedTree::~ContainedTree() = default;

Result<UniqueFd> ContainedTree::open_parent(std::string_view relative, bool create,
                                            std::string& name) {
  // The walk works on a duplicate, since each step replaces `dir` and `fd_` must stay open for
  // later calls.
  UniqueFd dir(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!dir.valid()) {
    return os_error(errno);
  }
  std::size_t start = 0;
  std::string walked;
  // For "a/b/c.txt" the loop enters "a", then "b" from inside it, and returns that descriptor with
  // `name` set to "c.txt".
  while (true) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) {
      name = std::string(relative.substr(start));
      return dir;
    }
    std::string part(relative.substr(start, end - start));
    walked += (walked.empty() ? "" : "/") + part;
    if (part.empty() || part == "." || part == "..") {
      return make_error("Not a plain relative path: " + std::string(relative));
    }
    // A failed mkdirat is not reported here: the directory may already exist, and the openat below
    // decides. Only directories made by this call are recorded, so older ones are never removed.
    if (create && ::mkdirat(dir.get(), part.c_str(), 0777) == 0) {
      created_.push_back(walked);
    }
    UniqueFd next(retry_on_interrupt([&] {
      return ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }));
    int error = errno;
    if (!next.valid()) {
      if (error == ELOOP || error == ENOTDIR) {
        return make_error((root_ / walked).string() + " is a link or not a directory");
      }
      return wrap(os_error(error), "Failed to open directory: " + (root_ / walked).string());
    }
    dir = std::move(next);
    start = end + 1;
  }
}

Result<EntryState> ContainedTree::state(std::string_view relative) {
  std::string name;
  Result<UniqueFd> dir = open_parent(relative, false, name);
  if (!dir) {
    // A parent that does not exist yet holds nothing.
    const Error& error = dir.error();
    // This relies on `open_parent` wrapping the OS error as the cause; ENOENT is recognised by its
    // message text.
    if (error.cause != nullptr && error.cause->message == os_error(ENOENT).message) {
      return EntryState::Absent;
    }
    return dir.error();
  }
  struct stat info {};
  // A symbolic link is examined itself and so counts as Other, even when its target is a regular
  // file.
  int result = ::fstatat(dir->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW);
  int error = errno;
  if (result != 0) {
    if (error == ENOENT) {
      return EntryState::Absent;
    }
    return wrap(os_error(error), "Failed to examine: " + (root_ / std::string(relative)).string());
  }
  return S_ISREG(info.st_mode) ? EntryState::RegularFile : EntryState::Other;
}

Status ContainedTree::make_parents(std::string_view relative) {
  std::string name;
  TRY(open_parent(relative, true, name));
  return ok();
}

Status ContainedTree::move_into(const std::filesystem::path& staged, std::string_view relative) {
  std::string name;
  TRY_ASSIGN(UniqueFd dir, open_parent(relative, false, name));
  if (::renameat(AT_FDCWD, staged.c_str(), dir.get(), name.c_str()) != 0) {
    return wrap(os_error(errno),
                "Failed to write file: " + (root_ / std::string(relative)).string());
  }
  return ok();
}

void ContainedTree::remove_created_directories() {
  // A child's path is longer than its parent's, so "a/b" goes before "a". Directories still
  // holding something fail to be removed and stay.
  std::sort(created_.begin(), created_.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& directory : created_) {
    (void)::unlinkat(fd_.get(), directory.c_str(), AT_REMOVEDIR);
  }
  created_.clear();
}

Result<std::uint64_t> free_space(const std::filesystem::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) {
    return os_error(errno);
  }
  // Both factors are widened before multiplying, so a narrower type cannot overflow.
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

std::string staging_name() {
  static std::atomic<std::uint64_t> counter{0};
  return std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

void remove_abandoned_staging(const std::filesystem::path& directory) {
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) {
    return;
  }
  // Names are collected first, so the directory does not change while it is being read.
  std::vector<std::string> abandoned;
  while (const dirent* entry = ::readdir(listing)) {
    std::string_view name(entry->d_name);
    std::size_t dash = name.find('-');
    long pid = 0;
    // "4321-0" gives 4321; "12x-0" is skipped because parsing stops before the dash.
    auto [end, error] =
        std::from_chars(name.data(), name.data() + std::min(dash, name.size()), pid);
    if (dash == std::string_view::npos || error != std::errc() || end != name.data() + dash ||
        pid <= 0) {
      continue;
    }
    // Signal 0 only tests for existence. Any error but ESRCH, such as EPERM for another user's
    // process, leaves the file alone.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      abandoned.emplace_back(name);
    }
  }
  ::closedir(listing);
  for (const std::string& name : abandoned) {
    (void)::unlink((directory / name).c_str());
  }
}

}  // namespace vortan::platform
