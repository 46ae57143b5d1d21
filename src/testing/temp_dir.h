#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace vortan::testing {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  // A directory filled with `files`: {relative path, contents} pairs; parent
  // directories are created. A path ending in "/" makes an empty directory.
  explicit TempDir(const std::vector<std::pair<std::string, std::string>>& files);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& relative) const { return path_ / relative; }

  // Writes `contents` to `relative`, creating parent directories.
  void write(const std::string& relative, const std::string& contents) const;
  // The contents of `relative`; empty when it cannot be read.
  std::string read(const std::string& relative) const;

 private:
  std::filesystem::path path_;
};

// The contents of a file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace vortan::testing
