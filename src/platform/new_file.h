#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace vortan::platform {

// A file being written at a path where nothing stood: it exists from
// `create` on, and is removed again unless `finish` succeeds, so a download
// that fails half-way leaves nothing behind. Owned by one thread at a time.
class NewFile {
 public:
  // Creates `path`, which must not exist yet, with permissions `mode` (not
  // subject to the umask). The OS error (EEXIST when something is there).
  static Result<NewFile> create(const std::filesystem::path& path, unsigned mode = 0600);

  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&&) = delete;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  // Removes the file unless `finish` succeeded.
  ~NewFile();

  // Appends `bytes`; the OS error of a write that fails (a full disk).
  Status append(std::string_view bytes);

  // Closes the file and keeps it. The OS error of the close (a delayed write
  // error), after which the file is removed.
  Status finish();

 private:
  NewFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
  bool kept_ = false;
};

}  // namespace vortan::platform
