/*
 * Creates a uniquely named directory, fills it on request and removes it again. Relative names are
 * resolved against `path_`, which the default constructor sets before any file is written.
 */
#include "testing/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace vortan::testing {

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so `pattern` then holds the real path.
  std::string pattern = (std::filesystem::temp_directory_path() / "vortan-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  // Canonical, so that tests comparing with paths the program prints agree
  // even when TMPDIR goes through a symbolic link.
  path_ = std::filesystem::canonical(pattern);
}

// Once the delegated constructor has finished, the destructor runs even if a write below throws,
// so the directory is still removed.
TempDir::TempDir(const std::vector<std::pair<std::string, std::string>>& files) : TempDir() {
  for (const auto& [relative, contents] : files) {
    if (!relative.empty() && relative.back() == '/') {
      std::filesystem::create_directories(path_ / relative);
    } else {
      write(relative, contents);
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything writable again first: tests may have removed permissions.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      // The iterator enters a directory only on the next increment, after its permissions are
      // restored. Links are skipped because the change would reach their target.
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& relative, const std::string& contents) const {
  auto target = path_ / relative;
  std::filesystem::create_directories(target.parent_path());
  std::ofstream file(target, std::ios::binary | std::ios::trunc);
  file << contents;
}

std::string TempDir::read(const std::string& relative) const { return read_file(path_ / relative); }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << file.rdbuf();
  return buffer.str();
}

}  // namespace vortan::testing
