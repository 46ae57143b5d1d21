/*
 * Finds processes by comparing the working directory link of each numeric /proc entry with the
 * canonical path of `dir`.
 */
#include "testing/process_table.h"

#include <string>
#include <system_error>

namespace vortan::testing {

std::vector<pid_t> processes_in(const std::filesystem::path& dir) {
  std::vector<pid_t> found;
  std::error_code ec;
  std::string root = std::filesystem::canonical(dir, ec).string();
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::error_code link_ec;
    std::string cwd = std::filesystem::read_symlink(entry.path() / "cwd", link_ec).string();
    // The slash keeps siblings out: for /tmp/a, /tmp/a/b matches but /tmp/ab does not. Unreadable
    // links are skipped.
    if (!link_ec && (cwd == root || cwd.starts_with(root + "/"))) {
      found.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return found;
}

}  // namespace vortan::testing
