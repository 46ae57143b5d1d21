#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/unique_fd.h"

namespace vortan::platform {

struct FileStat;

// The largest files vortan reads whole: configuration, `.env` and git
// metadata; ignore files are smaller still.
inline constexpr std::size_t k_config_file_limit = std::size_t{16} << 20;
inline constexpr std::size_t k_ignore_file_limit = std::size_t{1} << 20;

// Whether an open by name follows a symbolic link standing at the path
// itself. vortan's own state is never reached through one: a link in its
// place reads as an error (ELOOP), and is never written through.
enum class LastLink { Follow, Refuse };

// The whole content of the regular file at `path`, at most `limit` bytes.
// The file is opened without blocking and checked after opening, so a named
// pipe, a device such as /dev/zero or a terminal in a file's place can neither
// stall the program nor fill its memory. Errors: the OS error (a directory
// gives EISDIR), "{path} is not a regular file", or "{path} is larger than
// {n} MiB".
Result<std::string> read_file(const std::filesystem::path& path,
                              std::size_t limit = k_config_file_limit,
                              LastLink links = LastLink::Follow);

// At most `limit` bytes from the start of the regular file at `path`, opened
// without blocking; empty when it cannot be opened or read or is no regular
// file (a named pipe or a link to a terminal reads as empty, never blocks).
std::string read_file_prefix(const std::filesystem::path& path, std::size_t limit,
                             LastLink links = LastLink::Follow);

// Feeds the bytes of the file `name` in the directory open as `dir_fd` to
// `sink`, one piece of at most `buffer.size()` bytes at a time, so a large
// file never sits in memory whole. The OS error of the open or a read.
Status read_file_in_pieces(int dir_fd, const std::string& name, std::vector<char>& buffer,
                           const std::function<void(std::string_view)>& sink);

// `read_file_in_pieces` for the file at `path`.
Status read_file_in_pieces(const std::filesystem::path& path, std::vector<char>& buffer,
                           const std::function<void(std::string_view)>& sink);

// Opens for reading the file at `relative` below the directory `root` when a
// regular file stands there, as a walk that counts links to regular files
// sees it: the entry is examined first and opened only when it is a regular
// file or a link to one, then examined again through the open descriptor, so
// a link retargeted in between at a device, a named pipe or a directory is
// never read. The descriptor (close-on-exec), or none (not `valid()`) when
// no regular file stands there. A path longer than the system allows
// is opened a few directories at a time. The OS error otherwise (ENOENT when
// nothing is there). `opened`, when given, receives the open file's metadata.
// Any thread.
Result<UniqueFd> open_regular_file(const std::filesystem::path& root, std::string_view relative,
                                   FileStat* opened = nullptr);

// Feeds the bytes of the open file `fd` to `sink` as `read_file_in_pieces`
// does, then closes `fd`. The OS error of a read.
Status read_descriptor_in_pieces(UniqueFd fd, std::vector<char>& buffer,
                                 const std::function<void(std::string_view)>& sink);

// Reads the file at `relative` below `root` that was examined a moment ago
// as `expected` (a regular file, links followed), feeding at most
// `expected.size` bytes to `sink`, and returns the open file's metadata
// after the read: when it equals `expected`, those bytes were the whole file
// throughout, at one examination beyond the caller's. Nothing when the file
// cannot be opened or read that way (a path too long for one open, more
// bytes than the size said); whatever was fed then, like anything fed before
// a result that differs from `expected` (a named pipe now in its place), is
// to be discarded, and the file read the careful way (`open_regular_file`).
// The open neither blocks nor takes a terminal. Any thread.
std::optional<FileStat> read_examined_file(const std::filesystem::path& root,
                                           std::string_view relative, const FileStat& expected,
                                           std::vector<char>& buffer,
                                           const std::function<void(std::string_view)>& sink);

// `read_examined_file` for the entry `name` of the directory open as
// `dir_fd` (AT_FDCWD: `name` is a path), so that many files of one
// directory cost no walk of their path each. Any thread.
std::optional<FileStat> read_examined_file_at(int dir_fd, const std::string& name,
                                              const FileStat& expected, std::vector<char>& buffer,
                                              const std::function<void(std::string_view)>& sink);

// The directory holding one file below a root, opened for the file asked
// for and kept open for the next: files taken in walk order mostly lie in
// the directory of the one before. One thread at a time.
class ParentDirectory {
 public:
  explicit ParentDirectory(const std::filesystem::path& root);

  // The open directory holding `relative` (a normalised path below the
  // root), with its last component in `name`; -1 when the directory cannot
  // be opened by its path (gone, or a path too long for one open).
  int open(std::string_view relative, std::string& name);

 private:
  std::string root_;
  std::string dir_;  // relative path of the directory `fd_` is
  bool held_ = false;
  UniqueFd fd_;
};

// What tells an unchanged file from a changed one without reading it: any
// write moves `ctime_ns`, which no user call can set back.
struct FileStat {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;
  std::int64_t mtime_ns = 0;  // since the epoch
  std::int64_t ctime_ns = 0;

  bool operator==(const FileStat&) const = default;
};

// The metadata `::stat` or `::lstat` gave.
FileStat file_stat_of(const struct ::stat& info);

// The metadata of the entry `name` in the directory open as `dir_fd`,
// symbolic links followed. The OS error. Any thread.
Result<FileStat> stat_at(int dir_fd, const std::string& name);

// The metadata of the open file `fd`. The OS error. Any thread.
Result<FileStat> stat_descriptor(int fd);

// Feeds the bytes of the open file `fd` to `sink` as
// `read_descriptor_in_pieces` does, then returns its metadata as it was after
// the last read, and closes `fd`. The OS error of a read or of examining it.
Result<FileStat> read_descriptor_and_stat(UniqueFd fd, std::vector<char>& buffer,
                                          const std::function<void(std::string_view)>& sink);

// Whether `stat` describes a regular file.
bool is_regular(const FileStat& stat);

// The metadata of the entry `name` in the directory open as `dir_fd`
// itself: a symbolic link is described, not followed. The OS error. Any
// thread.
Result<FileStat> lstat_at(int dir_fd, const std::string& name);

// `stat_at` for the entry at `path`.
Result<FileStat> stat_path(const std::filesystem::path& path);

// `lstat_at` for the entry at `path`: a link there is described, not followed.
Result<FileStat> lstat_path(const std::filesystem::path& path);

// The file this process's program was started from, as it is now (a rebuilt
// or reinstalled program is another file, or the same one changed); an
// error where the system cannot say (elsewhere than Linux).
Result<FileStat> running_program_stat();

// Whether something exists at `path`, following symbolic links (a dangling
// link does not count).
bool path_exists(const std::filesystem::path& path);

// Whether an entry exists at `path` itself, a dangling symbolic link included.
bool entry_exists(const std::filesystem::path& path);

// Whether `path` is a directory, following symbolic links.
bool is_directory(const std::filesystem::path& path);

// Writes all of `text` to `fd`, retrying short writes and signals and waiting
// while a non-blocking descriptor is full; the OS error of the first write
// that fails. Any thread.
Status write_all(int fd, std::string_view text);

// Writes `text` to `fd` as `write_all` does, but gives up at `deadline` when
// the descriptor does not take it (a pager that is paused, a terminal stopped
// with Ctrl-S): the rest is dropped and ETIMEDOUT returned. Writes go in
// pieces a pipe takes whole once it reports room, so that even a blocking
// descriptor does not wait long. Any thread.
Status write_within(int fd, std::string_view text, std::chrono::steady_clock::time_point deadline);

// Creates `path`, which must not exist yet, holding `text`. A file left half
// written is removed again. The OS error.
Status create_file(const std::filesystem::path& path, std::string_view text);

// Adds `text` at the end of the existing file `path` without touching what
// is already there. When a write fails part-way (a full disk, a size limit)
// the file is cut back to its old length. The OS error (ELOOP for a link
// that `links` refuses).
Status append_to_file(const std::filesystem::path& path, std::string_view text,
                      LastLink links = LastLink::Follow);

// Makes `path` hold exactly `text` by writing a uniquely named temporary file
// beside it and renaming it into place, so a crash never leaves half a file
// and two writers never interleave. The temporary file is removed on
// failure. The OS error. Any thread.
Status replace_file(const std::filesystem::path& path, std::string_view text);

// `replace_file`, returning the metadata of the file it put at `path` as it
// was before the rename, so that a file another writer put there a moment
// later is never taken for it. The OS error. Any thread.
Result<FileStat> replace_file_and_stat(const std::filesystem::path& path, std::string_view text);

// A file written in pieces under a temporary name beside `path` and renamed
// into place by `commit`, so that a file too large to build in memory first
// still replaces `path` in one step, as `replace_file` does. Dropped before
// `commit`: the temporary file is removed. One thread at a time.
class FileReplacement {
 public:
  // Starts replacing `path`. The OS error of creating the temporary file.
  static Result<FileReplacement> begin(const std::filesystem::path& path);

  FileReplacement(FileReplacement&& other) noexcept;
  FileReplacement& operator=(FileReplacement&&) = delete;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  ~FileReplacement();

  // Adds `bytes` at the end. The OS error.
  Status write(std::string_view bytes);
  // Writes `bytes` over what is at `offset`, which must lie within what was
  // written. The OS error.
  Status write_at(std::uint64_t offset, std::string_view bytes);
  // Puts the file in place of `path`, and returns its metadata as it was
  // before the rename (as `replace_file_and_stat`). The OS error, with the
  // temporary file removed.
  Result<FileStat> commit();

 private:
  FileReplacement(std::filesystem::path path, std::filesystem::path temporary, UniqueFd fd)
      : path_(std::move(path)), temporary_(std::move(temporary)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  std::filesystem::path temporary_;  // empty once committed or moved from
  UniqueFd fd_;
};

// The regular file at `path` mapped read-only into memory, so that a large
// index is looked into where it lies instead of being read and copied. The
// file is opened as `read_file` opens it (without blocking, checked after
// opening). Only valid for files vortan replaces by rename: one cut short in
// place while mapped would fault on access.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // Maps the file at `path`, at most `limit` bytes. Errors as `read_file`'s.
  static Result<MappedFile> map(const std::filesystem::path& path, std::size_t limit,
                                LastLink links = LastLink::Follow);

  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }
  // The file's metadata as examined through the descriptor it was mapped
  // from: which file these bytes are, for telling it from one put in its
  // place since.
  const FileStat& stat() const { return stat_; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
  FileStat stat_{};
};

// Makes `path` one more name of the file at `existing`, replacing what is at
// `path` in one step, but only while `existing` is still the file `expected`
// describes (device, inode, size, mode and modification time: a rename or a
// new link moves the change time). False, with nothing changed, when it is not, or
// when the file system refuses the link. Any thread.
bool replace_with_link(const std::filesystem::path& existing, const FileStat& expected,
                       const std::filesystem::path& path);

// A name for a temporary file beside `path`, in the same directory, that no
// other thread or process picks: hidden, with the process id, the thread and
// a counter in it. Any thread.
std::filesystem::path temporary_sibling(const std::filesystem::path& path);

// Renames `from` to `to`, replacing what is there, in one step. The OS
// error. Any thread.
Status rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

// Sets the permission bits of `path` to `mode`. The OS error. Any thread.
Status set_permissions(const std::filesystem::path& path, std::uint32_t mode);

// Removes the file at `path`; nothing happens when it cannot be removed.
// Any thread.
void remove_file(const std::filesystem::path& path);

// Creates the directory `path` and any missing parents (0777 before the
// umask), as `make_directory` does each: existing real directories are fine,
// a symbolic link or a file in the way of one it reaches is refused. The
// error. Any thread.
Status make_directories(const std::filesystem::path& path);

// Whether a new file can be created in `directory`: creates a uniquely named
// empty file there and removes it again. The OS error otherwise.
Status check_writable(const std::filesystem::path& directory);

// Creates the directory `path` (permissions 0777 before the umask); an
// existing real directory is fine. Errors: `check_real_directory`'s for
// what stands there instead, the OS error otherwise. Any thread.
Status make_directory(const std::filesystem::path& path);

// Whether `path` is absent or a directory itself, not a symbolic link to
// one. Errors (user errors naming `path`): "{path} is a symbolic link; vortan
// keeps its state only in a real directory", "{path} is not a directory;
// vortan keeps its state only in a real directory"; the OS error of
// examining it. Any thread.
Status check_real_directory(const std::filesystem::path& path);

// Opens the directory `relative` below `root` ("/"-separated, without empty,
// "." or ".." components), each component entered with O_NOFOLLOW and
// O_DIRECTORY, so that nothing outside `root` is reached through a link.
// `root` itself is opened as named. Errors: `check_real_directory`'s for a
// component that is a link or not a directory, the OS error otherwise
// (ENOENT when one is missing). Any thread.
Result<UniqueFd> open_directory_below(const std::filesystem::path& root, std::string_view relative);

// The process's working directory as an absolute path; the OS error.
Result<std::filesystem::path> working_directory();

// `path` made absolute against the working directory (not resolved: links
// and ".." stay as they are); the OS error of reading the working directory.
Result<std::filesystem::path> absolute_path(const std::filesystem::path& path);

// The absolute path of what `path` names with every symbolic link, "." and
// ".." resolved; the OS error (ENOENT when something on the way is missing).
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// Whether `path` names a regular file, following symbolic links.
bool is_regular_file(const std::filesystem::path& path);

// Makes `directory` the process's working directory; the OS error.
Status change_directory(const std::filesystem::path& directory);

// The standard streams' descriptors.
inline constexpr int k_standard_input = 0;
inline constexpr int k_standard_output = 1;
inline constexpr int k_standard_error = 2;

// Creates the directory `path` (0777 before the umask) unless it exists, and
// in it, unless one exists, a `.gitignore` holding "*", so that version
// control leaves the directory and everything in it alone. An existing
// `.gitignore` is never touched. Errors: those of `make_directory` (a link
// in the directory's place is refused), then the OS error of the first step
// that failed. Any thread; two callers at once both succeed.
Status create_untracked_directory(const std::filesystem::path& path);

}  // namespace vortan::platform
