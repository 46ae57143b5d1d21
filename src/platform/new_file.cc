/*
 * Creates files that vanish unless explicitly kept, and moves staged files into a directory tree
 * without following links on the way. In the tree, a target's parent is reached one component at a
 * time from the root's descriptor, and the last parent stays open for later calls; the examine,
 * move and removal steps then act on a bare name relative to it. A caller examines a target first
 * and hands the result to the move, which compares it again. Directories made on the way are
 * recorded for later removal. Staging names carry the process ID, which the cleanup of abandoned
 * files reads back.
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
#include <cstdio>
#include <utility>

#include "platform/files.h"

namespace vortan::platform {

Result<NewFile> NewFile::create(const std::filesystem::path& path, unsigned mode) {
  // O_EXCL makes the open fail when anything has the name, even a dangling link, so the removals
  // further on can only concern a file created here.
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

// The source is marked as kept, so its destructor does not unlink the file that now belongs to the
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

// A failure is not remembered: the caller must then drop the object, since a later `finish` that
// succeeds would keep the incomplete file.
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
  // Set only after a successful close; on any earlier return the destructor still removes the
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

// Walks from the root to the parent and puts the last component in `name`. For "a/b/f" it enters
// "a", then "b" (`walked` is then "a/b"), and returns the descriptor of "b" with `name` "f". A
// path without a slash returns a duplicate of the root.
Result<UniqueFd> ContainedTree::open_parent(std::string_view relative, bool create,
                                            std::string& name) {
  // A duplicate, because the walk replaces `dir` at each step while `fd_` must stay open for later
  // walks.
  UniqueFd dir(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!dir.valid()) {
    return os_error(errno);
  }
  std::size_t start = 0;
  std::string walked;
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
    // A failed mkdirat is not reported here: the directory may already exist, and otherwise the
    // openat below fails and tells why. Only directories really made here are recorded, so
    // existing ones are never removed later.
    if (create && ::mkdirat(dir.get(), part.c_str(), 0777) == 0) {
      created_.push_back(walked);
    }
    UniqueFd next(retry_on_interrupt([&] {
      return ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }));
    int error = errno;
    if (!next.valid()) {
      // A link met with O_NOFOLLOW and O_DIRECTORY can give either code, depending on the system.
      if (error == ELOOP || error == ENOTDIR) {
        return make_error((root_ / walked).string() + " is a link or not a directory");
      }
      return wrap(os_error(error), "Failed to open directory: " + (root_ / walked).string());
    }
    dir = std::move(next);
    start = end + 1;
  }
}

// The descriptor returned is borrowed from `open_`: it holds only until a call for another parent
// or `forget_open_directory`. A failed walk leaves the remembered parent unchanged.
Result<int> ContainedTree::parent_of(std::string_view relative, bool create, std::string& name) {
  std::size_t slash = relative.rfind('/');
  std::string_view parent = slash == std::string_view::npos ? "" : relative.substr(0, slash);
  if (open_.valid() && parent == open_path_) {
    // Without a slash, npos + 1 wraps to 0 and the whole path is the name.
    name = std::string(relative.substr(slash + 1));
    return open_.get();
  }
  TRY_ASSIGN(UniqueFd dir, open_parent(relative, create, name));
  open_ = std::move(dir);
  open_path_ = std::string(parent);
  return open_.get();
}

void ContainedTree::forget_open_directory() {
  open_ = UniqueFd();
  open_path_.clear();
}

Result<std::optional<FileStat>> ContainedTree::examine(std::string_view relative) {
  std::string name;
  Result<int> dir = parent_of(relative, false, name);
  if (!dir) {
    // A parent that does not exist yet holds nothing.
    const Error& error = dir.error();
    // Tells a missing parent from other failures by the cause's text, so `open_parent` must keep
    // wrapping the plain OS error; its link and bad-path errors are passed on.
    if (error.cause != nullptr && error.cause->message == os_error(ENOENT).message) {
      return std::optional<FileStat>();
    }
    return dir.error();
  }
  Result<FileStat> stat = lstat_at(*dir, name);
  if (!stat) {
    if (stat.error().message == os_error(ENOENT).message) {
      return std::optional<FileStat>();
    }
    return wrap(stat.error(), "Failed to examine: " + (root_ / std::string(relative)).string());
  }
  return std::optional<FileStat>(*stat);
}

Status ContainedTree::make_parents(std::string_view relative) {
  std::string name;
  TRY(parent_of(relative, true, name));
  return ok();
}

namespace {

// Moves `staged` to `name` in `dir` unless an entry stands there: false
// when one does. The portable build, like a system without renameat2,
// always takes the way by a new link, so its suite runs that way too.
Result<bool> move_without_replacing(const std::filesystem::path& staged, int dir,
                                    const std::string& name) {
#if defined(RENAME_NOREPLACE) && !defined(VORTAN_PORTABLE)
  if (::renameat2(AT_FDCWD, staged.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno == EEXIST) {
    return false;
  }
  // EINVAL (flag not supported) and ENOSYS (no such call) lead to the link below; any other code
  // is a real failure.
  if (errno != EINVAL && errno != ENOSYS) {
    return os_error(errno);
  }
#endif
  // A file system without RENAME_NOREPLACE: a new link fails on an
  // existing name just as well.
  if (::linkat(AT_FDCWD, staged.c_str(), dir, name.c_str(), 0) != 0) {
    if (errno == EEXIST) {
      return false;
    }
    return os_error(errno);
  }
  (void)::unlink(staged.c_str());
  // The file is in place once linked, so a failed unlink only leaves the staged name behind as
  // well.
  return true;
}

}  // namespace

Result<bool> ContainedTree::move_into(const std::filesystem::path& staged,
                                      std::string_view relative,
                                      const std::optional<FileStat>& expected) {
  std::string name;
  TRY_ASSIGN(int dir, parent_of(relative, false, name));
  auto failed = [&](Error error) {
    return wrap(std::move(error),
                "Failed to write file: " + (root_ / std::string(relative)).string());
  };
  if (!expected) {
    Result<bool> moved = move_without_replacing(staged, dir, name);
    if (!moved) {
      return failed(moved.error());
    }
    return moved;
  }
  // The file's metadata again, as late as it can be taken: a write, a
  // rename or a new file in its place since the restore was decided shows.
  Result<FileStat> now = lstat_at(dir, name);
  // A target that has vanished or cannot be examined counts as changed too, and nothing is moved.
  if (!now || !(*now == *expected)) {
    return false;
  }
  if (::renameat(AT_FDCWD, staged.c_str(), dir, name.c_str()) != 0) {
    return failed(os_error(errno));
  }
  return true;
}

void ContainedTree::remove_if_still(std::string_view relative, const FileStat& moved) {
  std::string name;
  Result<int> dir = parent_of(relative, false, name);
  if (!dir) {
    return;
  }
  Result<FileStat> now = lstat_at(*dir, name);
  // Size and times are left out of the comparison, so a file edited in place since the move is
  // still removed.
  if (now && now->device == moved.device && now->inode == moved.inode) {
    (void)::unlinkat(*dir, name.c_str(), 0);
  }
}

void ContainedTree::remove_created_directories() {
  forget_open_directory();
  // A path is longer than that of any directory holding it, so "a/b/c" goes before "a/b" and "a",
  // each empty by its turn unless something else was put there; AT_REMOVEDIR fails on those that
  // are not.
  std::sort(created_.begin(), created_.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& directory : created_) {
    // Each directory above is entered again without following a link, in
    // case one was put in the place of a directory made here.
    std::string name;
    // `create` must be false: a directory made here would be appended to `created_` while the loop
    // runs over it.
    if (Result<UniqueFd> parent = open_parent(directory, false, name)) {
      (void)::unlinkat(parent->get(), name.c_str(), AT_REMOVEDIR);
    }
  }
  created_.clear();
}

Result<std::uint64_t> free_space(const std::filesystem::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) {
    return os_error(errno);
  }
  // Both factors are widened before multiplying, so the product cannot overflow a 32-bit type;
  // 1000 blocks of 4096 bytes give 4096000.
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

std::string staging_name() {
  static std::atomic<std::uint64_t> counter{0};
  // The atomic counter gives concurrent threads different names: process 1234 gets "1234-0", then
  // "1234-1".
  return std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

void remove_abandoned_staging(const std::filesystem::path& root, std::string_view relative) {
  Result<UniqueFd> directory = open_directory_below(root, relative);
  if (!directory) {
    return;
  }
  // The listing owns a descriptor of its own; `directory` stays for unlinkat.
  UniqueFd listed(::fcntl(directory->get(), F_DUPFD_CLOEXEC, 0));
  if (!listed.valid()) {
    return;
  }
  DIR* listing = ::fdopendir(listed.get());
  if (listing == nullptr) {
    return;
  }
  // The stream now owns the descriptor and closedir closes it; without the release it would be
  // closed twice.
  listed.release();
  std::vector<std::string> abandoned;
  while (const dirent* entry = ::readdir(listing)) {
    std::string_view name(entry->d_name);
    std::size_t dash = name.find('-');
    long pid = 0;
    auto [end, error] =
        std::from_chars(name.data(), name.data() + std::min(dash, name.size()), pid);
    // The number must end exactly at the dash: "1234-7" gives 1234, while "12x-7", "-7" and names
    // without a dash are skipped. Zero is refused because kill would take it as the caller's
    // process group.
    if (dash == std::string_view::npos || error != std::errc() || end != name.data() + dash ||
        pid <= 0) {
      continue;
    }
    // Signal 0 only probes. ESRCH alone means the process is gone; EPERM means it exists under
    // another user, so its file stays.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      // Copied, since the entry's name may be overwritten by the next readdir, and removed only
      // after the listing ends.
      abandoned.emplace_back(name);
    }
  }
  ::closedir(listing);
  for (const std::string& name : abandoned) {
    // Only files: a directory of such a name is not one this process made.
    (void)::unlinkat(directory->get(), name.c_str(), 0);
  }
}

}  // namespace vortan::platform
