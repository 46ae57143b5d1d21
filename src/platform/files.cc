#include "platform/files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "platform/time_ns.h"
#include "platform/unique_fd.h"

namespace vortan::platform {

namespace {

// Opens `path` for reading without blocking and without becoming its
// controlling terminal; -1 with errno set on failure.
UniqueFd open_for_reading(const std::filesystem::path& path, LastLink links) {
  const int flags =
      O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (links == LastLink::Refuse ? O_NOFOLLOW : 0);
  return UniqueFd(retry_on_interrupt([&] { return ::open(path.c_str(), flags); }));
}

UniqueFd open_retrying(int dir_fd, const std::string& name, int flags) {
  // No mode is passed on, and openat needs one with O_CREAT, so `flags` must not contain O_CREAT.
  return UniqueFd(retry_on_interrupt([&] { return ::openat(dir_fd, name.c_str(), flags); }));
}

// Paths are opened in parts well below PATH_MAX, which counts the whole
// path at once.
constexpr std::size_t k_path_part = 2048;

// The directory holding `relative` below `root` and, in `name`, what is left
// to open in it: AT_FDCWD and the whole path when it is short enough, else a
// descriptor reached a few directories at a time; -1 with errno set when a
// directory on the way cannot be opened.
UniqueFd open_parent_below(const std::filesystem::path& root, std::string_view relative,
                           std::string& name) {
  std::string whole = (root / std::string(relative)).string();
  // A short path needs no walk: the caller opens it whole, relative to the working directory.
  if (whole.size() < k_path_part) {
    name = std::move(whole);
    return UniqueFd(AT_FDCWD);
  }
  std::size_t last = relative.rfind('/');
  // Without a slash in `relative` there are no directories to walk: `dirs` is empty, `name` is all
  // of `relative`, and the result is `root` itself.
  std::string_view dirs =
      last == std::string_view::npos ? std::string_view() : relative.substr(0, last);
  name = std::string(last == std::string_view::npos ? relative : relative.substr(last + 1));
  // An empty root means the working directory, but openat rejects an empty name, hence ".".
  UniqueFd dir = open_retrying(AT_FDCWD, root.empty() ? "." : root.string(),
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (dir.valid() && !dirs.empty()) {
    std::size_t cut = dirs.size();
    if (cut >= k_path_part) {
      // Takes the last slash at or before byte 2048, so that as many whole directories as fit are
      // opened at once. With 5000 bytes left and slashes at 1990 and 2060, the cut is 1990; that
      // part and its slash go, and 3009 bytes remain for the next round.
      cut = dirs.rfind('/', k_path_part);
      if (cut == std::string_view::npos || cut == 0) {
        cut = std::min(dirs.find('/'), dirs.size());
      }
    }
    std::string part(dirs.substr(0, cut));
    // The last part has no slash after it, so `cut + 1` would pass the end; remove_prefix must not
    // be given more than the size.
    dirs.remove_prefix(std::min(cut + 1, dirs.size()));
    // The new part is opened relative to the directory reached so far, which must therefore stay
    // open until openat returns. A failure makes `dir` invalid and ends the loop.
    dir = open_retrying(dir.get(), part, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  return dir;
}

Error too_large(const std::filesystem::path& path, std::size_t limit) {
  return make_error(path.string() + " is larger than " + std::to_string(limit >> 20) + " MiB");
}

// The regular file at `path`, opened for reading, and what it is (its size
// at most `limit`). Errors: the OS error (a directory gives EISDIR), or one
// that names a file of another kind or one that is too large.
Result<std::pair<UniqueFd, FileStat>> open_regular_within(const std::filesystem::path& path,
                                                          std::size_t limit, LastLink links) {
  UniqueFd fd = open_for_reading(path, links);
  if (!fd.valid()) {
    return os_error(errno);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return os_error(errno);
  }
  if (S_ISDIR(info.st_mode)) {
    return os_error(EISDIR);
  }
  if (!S_ISREG(info.st_mode)) {
    return make_error(path.string() + " is not a regular file");
  }
  if (static_cast<std::uint64_t>(info.st_size) > limit) {
    return too_large(path, limit);
  }
  return std::pair{std::move(fd), file_stat_of(info)};
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit,
                              LastLink links) {
  TRY_ASSIGN(auto opened, open_regular_within(path, limit, links));
  UniqueFd fd = std::move(opened.first);
  const auto size = static_cast<std::size_t>(opened.second.size);
  std::string text;
  text.reserve(size);
  char buffer[65536];
  while (true) {
    ssize_t n = retry_on_interrupt([&] { return ::read(fd.get(), buffer, sizeof buffer); });
    if (n < 0) {
      return os_error(errno);
    }
    if (n == 0) {
      break;
    }
    // The file may grow while it is read.
    if (text.size() + static_cast<std::size_t>(n) > limit) {
      return too_large(path, limit);
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

std::string read_file_prefix(const std::filesystem::path& path, std::size_t limit, LastLink links) {
  UniqueFd fd = open_for_reading(path, links);
  if (!fd.valid()) {
    return {};
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return {};
  }
  std::string text(limit, '\0');
  std::size_t filled = 0;
  while (filled < limit) {
    ssize_t n =
        retry_on_interrupt([&] { return ::read(fd.get(), text.data() + filled, limit - filled); });
    if (n <= 0) {
      break;
    }
    filled += static_cast<std::size_t>(n);
  }
  text.resize(filled);
  return text;
}

Status read_file_in_pieces(const std::filesystem::path& path, std::vector<char>& buffer,
                           const std::function<void(std::string_view)>& sink) {
  // With AT_FDCWD a relative path is resolved against the working directory; an absolute one
  // ignores it.
  return read_file_in_pieces(AT_FDCWD, path.string(), buffer, sink);
}

FileStat file_stat_of(const struct stat& info) {
  FileStat stat;
  stat.device = static_cast<std::uint64_t>(info.st_dev);
  stat.inode = static_cast<std::uint64_t>(info.st_ino);
  stat.size = static_cast<std::uint64_t>(info.st_size);
  stat.mode = static_cast<std::uint32_t>(info.st_mode);
  // Seconds and nanoseconds become one integer, so that FileStat's default comparison covers the
  // full precision.
  stat.mtime_ns = to_ns(info.st_mtim);
  stat.ctime_ns = to_ns(info.st_ctim);
  return stat;
}

Result<FileStat> stat_at(int dir_fd, const std::string& name) {
  struct stat info {};
  if (::fstatat(dir_fd, name.c_str(), &info, 0) != 0) {
    return os_error(errno);
  }
  return file_stat_of(info);
}

Result<FileStat> lstat_at(int dir_fd, const std::string& name) {
  struct stat info {};
  if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return os_error(errno);
  }
  return file_stat_of(info);
}

Result<FileStat> stat_descriptor(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return os_error(errno);
  }
  return file_stat_of(info);
}

bool is_regular(const FileStat& stat) { return S_ISREG(stat.mode); }

Result<FileStat> stat_path(const std::filesystem::path& path) {
  return stat_at(AT_FDCWD, path.string());
}

Result<FileStat> lstat_path(const std::filesystem::path& path) {
  return lstat_at(AT_FDCWD, path.string());
}

Result<FileStat> running_program_stat() {
#if defined(__linux__)
  return stat_at(AT_FDCWD, "/proc/self/exe");
#else
  return os_error(ENOSYS);
#endif
}

Status read_file_in_pieces(int dir_fd, const std::string& name, std::vector<char>& buffer,
                           const std::function<void(std::string_view)>& sink) {
  UniqueFd fd = open_retrying(dir_fd, name, O_RDONLY | O_CLOEXEC);
  if (!fd.valid()) {
    return os_error(errno);
  }
  return read_descriptor_in_pieces(std::move(fd), buffer, sink);
}

Result<UniqueFd> open_regular_file(const std::filesystem::path& root, std::string_view relative,
                                   FileStat* opened) {
  std::string name;
  UniqueFd dir = open_parent_below(root, relative, name);
  if (dir.get() == -1) {
    return os_error(errno);
  }
  struct stat info {};
  if (::fstatat(dir.get(), name.c_str(), &info, 0) != 0) {
    return os_error(errno);
  }
  if (!S_ISREG(info.st_mode)) {
    return UniqueFd();
  }
  // Without blocking and without becoming a controlling terminal, in case
  // something else took the file's place since it was examined.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  UniqueFd fd = open_retrying(dir.get(), name, flags | O_NOFOLLOW);
  if (!fd.valid() && errno == ELOOP) {
    // The entry is a link; the walk counts a link to a regular file.
    fd = open_retrying(dir.get(), name, flags);
  }
  if (!fd.valid()) {
    return os_error(errno);
  }
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return UniqueFd();
  }
  if (opened != nullptr) {
    *opened = file_stat_of(info);
  }
  return fd;
}

namespace {

// Feeds everything `fd` holds to `sink`, `buffer` at a time; the descriptor
// stays open.
Status read_to_end(int fd, std::vector<char>& buffer,
                   const std::function<void(std::string_view)>& sink) {
  while (true) {
    // `buffer` must not be empty: a read of zero bytes returns 0, which would pass for the end of
    // the file.
    ssize_t n = retry_on_interrupt([&] { return ::read(fd, buffer.data(), buffer.size()); });
    if (n < 0) {
      // Pieces already handed to `sink` are not taken back, so after an error the caller must
      // discard what it gathered.
      return os_error(errno);
    }
    if (n == 0) {
      return ok();
    }
    // The view is good only during this call, since the next read overwrites the buffer.
    sink(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
}

}  // namespace

Status read_descriptor_in_pieces(UniqueFd fd, std::vector<char>& buffer,
                                 const std::function<void(std::string_view)>& sink) {
  return read_to_end(fd.get(), buffer, sink);
}

std::optional<FileStat> read_examined_file(const std::filesystem::path& root,
                                           std::string_view relative, const FileStat& expected,
                                           std::vector<char>& buffer,
                                           const std::function<void(std::string_view)>& sink) {
  std::string whole = (root / std::string(relative)).string();
  if (whole.size() >= k_path_part) {
    return std::nullopt;
  }
  return read_examined_file_at(AT_FDCWD, whole, expected, buffer, sink);
}

std::optional<FileStat> read_examined_file_at(int dir_fd, const std::string& name,
                                              const FileStat& expected, std::vector<char>& buffer,
                                              const std::function<void(std::string_view)>& sink) {
  UniqueFd fd = open_retrying(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (!fd.valid()) {
    return std::nullopt;
  }
  // Each read asks for one byte more than the size says is left (as far as
  // the buffer goes), so that a small file's one read shows its end too. A
  // file that reads on past its size (one of /proc, which all say 0) is
  // read the careful way.
  std::uint64_t left = expected.size;
  while (true) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(left + 1, buffer.size()));
    ssize_t n = retry_on_interrupt([&] { return ::read(fd.get(), buffer.data(), want); });
    if (n < 0 || static_cast<std::uint64_t>(n) > left) {
      return std::nullopt;
    }
    if (n == 0) {
      break;  // the end, or shorter than it was: the metadata below tells
    }
    sink(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    left -= static_cast<std::uint64_t>(n);
    if (left == 0 && static_cast<std::size_t>(n) < want) {
      break;  // the end came where the size said
    }
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return std::nullopt;
  }
  return file_stat_of(info);
}

ParentDirectory::ParentDirectory(const std::filesystem::path& root)
    : root_(root.empty() ? std::string(".") : root.string()) {}

int ParentDirectory::open(std::string_view relative, std::string& name) {
  const std::size_t last = relative.rfind('/');
  const std::string_view dir =
      last == std::string_view::npos ? std::string_view() : relative.substr(0, last);
  name.assign(last == std::string_view::npos ? relative : relative.substr(last + 1));
  if (held_ && dir == dir_) {
    return fd_.get();
  }
  held_ = false;
  dir_.assign(dir);
  std::string path = root_;
  if (!dir.empty()) {
    path.push_back('/');
    path.append(dir);
  }
  if (path.size() + name.size() + 1 >= k_path_part) {
    fd_ = UniqueFd();
    return -1;
  }
  fd_ = open_retrying(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  held_ = true;
  return fd_.get();
}

Result<FileStat> read_descriptor_and_stat(UniqueFd fd, std::vector<char>& buffer,
                                          const std::function<void(std::string_view)>& sink) {
  TRY(read_to_end(fd.get(), buffer, sink));
  // `fd` is a parameter and stays open until the return, so this examines the same file that was
  // read, even if its path now names another. A write made during the reads shows in the change
  // time.
  return stat_descriptor(fd.get());
}

bool path_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

bool entry_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

bool is_directory(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

Status write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // A write may take only part of the text. If 10000 bytes are offered and 4096 taken, the next
    // round offers the remaining 5904.
    ssize_t n = retry_on_interrupt([&] { return ::write(fd, text.data(), text.size()); });
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A parent left the descriptor non-blocking: wait until it takes
        // more instead of dropping the text.
        pollfd writable{fd, POLLOUT, 0};
        // Waits with no time limit; a signal merely leads to another write attempt. Without the
        // wait, a full descriptor would keep the loop spinning.
        if (::poll(&writable, 1, -1) < 0 && errno != EINTR) {
          return os_error(errno);
        }
        continue;
      }
      return os_error(errno);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

Status write_within(int fd, std::string_view text, std::chrono::steady_clock::time_point deadline) {
  // A pipe reporting room takes this much whole without waiting.
  constexpr std::size_t k_piece = 4096;
  while (!text.empty()) {
    // Rounded up, so that 0.4 ms left becomes a wait of 1 ms. Rounding down would give 0 and
    // report a timeout before the deadline.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return os_error(ETIMEDOUT);
    }
    pollfd writable{fd, POLLOUT, 0};
    // Polling comes before each write, because a blocking descriptor without room would hold the
    // write past the deadline.
    int ready = ::poll(&writable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) {
      continue;  // the time left is taken afresh
    }
    if (ready < 0) {
      return os_error(errno);
    }
    if (ready == 0) {
      return os_error(ETIMEDOUT);
    }
    // Capped even when more text remains: poll promises only some room, and a larger write to a
    // blocking pipe could wait for the rest.
    ssize_t n = ::write(fd, text.data(), std::min(text.size(), k_piece));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
        // Nothing was written, so the same bytes are tried again after a new look at the deadline.
        continue;
      }
      return os_error(errno);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

namespace {

// Creates `path`, which must not exist yet, for writing; invalid with errno
// set on failure.
UniqueFd create_exclusive(const std::filesystem::path& path, mode_t mode) {
  // O_EXCL fails with EEXIST if anything has this name, even a dangling link. Callers rely on this
  // when they unlink after a failure: the file they remove is the one they created.
  return UniqueFd(retry_on_interrupt(
      [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode); }));
}

// Writes `text` to `fd` and closes it; the first error.
Status write_and_close(UniqueFd fd, std::string_view text) {
  Status written = write_all(fd.get(), text);
  // Closed even after a failed write. Some file systems report a write error only at close, so its
  // result counts, but an earlier write error takes precedence.
  Status closed = fd.close();
  return written ? closed : written;
}

}  // namespace

Status create_file(const std::filesystem::path& path, std::string_view text) {
  UniqueFd fd = create_exclusive(path, 0666);
  if (!fd.valid()) {
    // No unlink here: when the create fails with EEXIST, the file belongs to someone else.
    return os_error(errno);
  }
  Status written = write_and_close(std::move(fd), text);
  if (!written) {
    ::unlink(path.c_str());
  }
  return written;
}

Status append_to_file(const std::filesystem::path& path, std::string_view text, LastLink links) {
  // O_APPEND puts every write at the current end.
  const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | (links == LastLink::Refuse ? O_NOFOLLOW : 0);
  UniqueFd fd(retry_on_interrupt([&] { return ::open(path.c_str(), flags); }));
  if (!fd.valid()) {
    return os_error(errno);
  }
  struct stat before {};
  if (::fstat(fd.get(), &before) != 0) {
    return os_error(errno);
  }
  Status written = write_all(fd.get(), text);
  if (!written) {
    // Cut back to the old length, best effort: the write's own error is what
    // the caller reports.
    (void)!::ftruncate(fd.get(), before.st_size);
  }
  Status closed = fd.close();
  return written ? closed : written;
}

std::filesystem::path temporary_sibling(const std::filesystem::path& path) {
  // One counter for all threads, so repeated calls from the same thread differ too. For "a/b.txt"
  // the result looks like "a/.tmp-41-7-0". Staying in the same directory matters because rename
  // cannot cross file systems.
  static std::atomic<unsigned long> counter{0};
  return path.parent_path() /
         (".tmp-" + std::to_string(::getpid()) + "-" +
          std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())) + "-" +
          std::to_string(counter.fetch_add(1)));
}

Status rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return os_error(errno);
  }
  return ok();
}

Status set_permissions(const std::filesystem::path& path, std::uint32_t mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return os_error(errno);
  }
  return ok();
}

void remove_file(const std::filesystem::path& path) { ::unlink(path.c_str()); }

Status make_directories(const std::filesystem::path& path) {
  struct stat info {};
  if (path.empty() || (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))) {
    return ok();
  }
  if (path.has_parent_path() && path.parent_path() != path) {
    TRY(make_directories(path.parent_path()));
  }
  return make_directory(path);
}

Status replace_file(const std::filesystem::path& path, std::string_view text) {
  TRY(replace_file_and_stat(path, text));
  return ok();
}

Result<FileStat> replace_file_and_stat(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::path temporary = temporary_sibling(path);
  UniqueFd fd = create_exclusive(temporary, 0666);
  if (!fd.valid()) {
    return os_error(errno);
  }
  Status written = write_all(fd.get(), text);
  // Taken through the descriptor while it is still open, so it describes the file written here. A
  // failed write carries its own error into `stat`, and each later step runs or reports only while
  // `stat` still holds a value.
  Result<FileStat> stat = written ? stat_descriptor(fd.get()) : Result<FileStat>(written.error());
  Status closed = fd.close();
  if (stat && !closed) {
    stat = closed.error();
  }
  // The old file at `path` stays untouched up to this point, so a failure in any earlier step
  // leaves it as it was.
  if (stat && ::rename(temporary.c_str(), path.c_str()) != 0) {
    stat = os_error(errno);
  }
  if (!stat) {
    ::unlink(temporary.c_str());
  }
  return stat;
}

Result<FileReplacement> FileReplacement::begin(const std::filesystem::path& path) {
  std::filesystem::path temporary = temporary_sibling(path);
  UniqueFd fd = create_exclusive(temporary, 0666);
  if (!fd.valid()) {
    return os_error(errno);
  }
  return FileReplacement(path, std::move(temporary), std::move(fd));
}

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : path_(std::move(other.path_)),
      temporary_(std::exchange(other.temporary_, {})),
      fd_(std::move(other.fd_)) {}

FileReplacement::~FileReplacement() {
  if (!temporary_.empty()) {
    fd_.reset();
    ::unlink(temporary_.c_str());
  }
}

Status FileReplacement::write(std::string_view bytes) { return write_all(fd_.get(), bytes); }

Status FileReplacement::write_at(std::uint64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = retry_on_interrupt([&] {
      return ::pwrite(fd_.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    });
    if (n < 0) {
      return os_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return ok();
}

Result<FileStat> FileReplacement::commit() {
  Result<FileStat> stat = stat_descriptor(fd_.get());
  Status closed = fd_.close();
  if (stat && !closed) {
    stat = closed.error();
  }
  if (stat && ::rename(temporary_.c_str(), path_.c_str()) != 0) {
    stat = os_error(errno);
  }
  if (!stat) {
    ::unlink(temporary_.c_str());
  }
  temporary_.clear();
  return stat;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      stat_(other.stat_) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) {
      ::munmap(data_, size_);
    }
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    stat_ = other.stat_;
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) {
    ::munmap(data_, size_);
  }
}

Result<MappedFile> MappedFile::map(const std::filesystem::path& path, std::size_t limit,
                                   LastLink links) {
  TRY_ASSIGN(auto opened, open_regular_within(path, limit, links));
  UniqueFd fd = std::move(opened.first);
  const auto size = static_cast<std::size_t>(opened.second.size);
  MappedFile mapped;
  mapped.stat_ = opened.second;
  if (size == 0) {
    return mapped;
  }
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (data == MAP_FAILED) {
    return os_error(errno);
  }
  mapped.data_ = data;
  mapped.size_ = size;
  return mapped;
}

bool replace_with_link(const std::filesystem::path& existing, const FileStat& expected,
                       const std::filesystem::path& path) {
  std::filesystem::path temporary = temporary_sibling(path);
  // link() takes a symbolic link itself, never its target, so a link put in
  // the file's place shows as a different file below.
  if (::link(existing.c_str(), temporary.c_str()) != 0) {
    return false;
  }
  struct stat info {};
  bool same = false;
  // The check is made on the temporary name, not on `existing`, which another process could
  // replace between the check and the rename. The new name holds on to the file that was linked.
  if (::lstat(temporary.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    FileStat now = file_stat_of(info);
    now.ctime_ns = expected.ctime_ns;  // the new link itself moved it
    same = now == expected;
  }
  if (!same || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

Result<std::filesystem::path> working_directory() {
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) {
      return os_error(errno);
    }
    // ERANGE means the path did not fit, so the buffer doubles from 4096 to 8192 and so on; other
    // errors end the search.
    buffer.resize(buffer.size() * 2);
  }
  return std::filesystem::path(buffer.data());
}

Result<std::filesystem::path> absolute_path(const std::filesystem::path& path) {
  if (path.is_absolute()) {
    return path;
  }
  TRY_ASSIGN(std::filesystem::path directory, working_directory());
  // Joining with an empty path would add a trailing slash, turning "/work" into "/work/".
  return path.empty() ? directory : directory / path;
}

Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  // Given a null buffer, realpath allocates the result with malloc, so it must be released with
  // free, not delete. On failure it returns null, and there is nothing to release.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (resolved == nullptr) {
    return os_error(errno);
  }
  return std::filesystem::path(resolved.get());
}

bool is_regular_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

Status change_directory(const std::filesystem::path& directory) {
  // The working directory belongs to the whole process, so relative paths used later, in other
  // threads too, start from the new one.
  if (::chdir(directory.c_str()) != 0) {
    return os_error(errno);
  }
  return ok();
}

Status create_untracked_directory(const std::filesystem::path& path) {
  TRY(make_directory(path));
  const std::filesystem::path ignore_file = path / ".gitignore";
  // Creation is simply tried, with no check beforehand, so no other process can slip a file in
  // between a check and the create.
  Status created = create_file(ignore_file, "*\n");
  // Someone else's file (or one created meanwhile) is left as it is.
  if (!created && entry_exists(ignore_file)) {
    return ok();
  }
  return created;
}

Status check_writable(const std::filesystem::path& directory) {
  std::filesystem::path probe =
      directory / (".probe-" + std::to_string(::getpid()) + "-" +
                   std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
  // The descriptor lives only for this condition; nothing is written, as only the right to create
  // a file is being tested.
  if (!create_exclusive(probe, 0600).valid()) {
    return os_error(errno);
  }
  ::unlink(probe.c_str());
  return ok();
}

Status make_directory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0777) == 0) {
    return ok();
  }
  if (errno != EEXIST) {
    return os_error(errno);
  }
  // mkdir reports EEXIST for a link to a directory as for the directory.
  return check_real_directory(path);
}

namespace {

Error not_a_real_directory(const std::filesystem::path& path, bool link) {
  return user_error(path.string() + (link ? " is a symbolic link" : " is not a directory") +
                    "; vortan keeps its state only in a real directory");
}

}  // namespace

Status check_real_directory(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) {
      return ok();
    }
    return wrap(os_error(errno), "Failed to examine: " + path.string());
  }
  if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode)) {
    return not_a_real_directory(path, S_ISLNK(info.st_mode));
  }
  return ok();
}

Result<UniqueFd> open_directory_below(const std::filesystem::path& root,
                                      std::string_view relative) {
  UniqueFd dir = open_retrying(AT_FDCWD, root.empty() ? "." : root.string(),
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!dir.valid()) {
    return wrap(os_error(errno), "Failed to open directory: " + root.string());
  }
  std::filesystem::path walked = root;
  for (std::size_t start = 0; start < relative.size();) {
    std::size_t end = std::min(relative.find('/', start), relative.size());
    std::string part(relative.substr(start, end - start));
    start = end + 1;
    if (part.empty() || part == "." || part == "..") {
      return make_error("Not a plain relative path: " + std::string(relative));
    }
    walked /= part;
    UniqueFd next = open_retrying(dir.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (!next.valid()) {
      int error = errno;
      struct stat info {};
      // O_NOFOLLOW reports a link as ELOOP, and O_DIRECTORY anything else as
      // ENOTDIR.
      if ((error == ELOOP || error == ENOTDIR) &&
          ::fstatat(dir.get(), part.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        return not_a_real_directory(walked, S_ISLNK(info.st_mode));
      }
      return wrap(os_error(error), "Failed to open directory: " + walked.string());
    }
    dir = std::move(next);
  }
  return dir;
}
}  // namespace vortan::platform
