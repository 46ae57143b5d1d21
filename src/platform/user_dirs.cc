/*
 * Builds the configuration path from the variables in the given `Env`, going to the system's user
 * database only when `HOME` is missing or empty. An absent home travels up as nullopt, so no path
 * is ever built on an empty base.
 */
#include "platform/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace vortan::platform {

namespace {

std::optional<std::filesystem::path> home_from_user_database() {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // `sysconf` returns -1 when it has no suggestion, hence the fallback size.
  std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 4096;
  // The entry may not fit the suggested buffer (large NSS records): grow it
  // on ERANGE, within reason.
  while (size <= (1U << 20)) {
    std::vector<char> buffer(size);
    passwd entry{};
    passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE) {
      // Starting from 4096, the sizes tried are 4096, 8192 and so on up to 1048576; one more
      // ERANGE ends the loop with nullopt.
      size *= 2;
      continue;
    }
    // An unknown user id is not an error: `rc` is 0 and `found` stays null.
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
      return std::nullopt;
    }
    // `pw_dir` points into `buffer`, so the path must copy it before the buffer goes away.
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> home_directory(const Env& env) {
  if (auto it = env.find("HOME"); it != env.end() && !it->second.empty()) {
    return std::filesystem::path(it->second);
  }
  return home_from_user_database();
}

std::optional<std::filesystem::path> user_config_file(const Env& env) {
#ifdef __APPLE__
  auto home = home_directory(env);
  if (!home) {
    return std::nullopt;
  }
  return *home / "Library" / "Application Support" / "com.vortan.vortan" / "vortan.toml";
#else
  if (auto it = env.find("XDG_CONFIG_HOME"); it != env.end()) {
    // An empty value gives an empty path, which is not absolute and so falls through to the home
    // directory.
    std::filesystem::path base(it->second);
    // A relative value is ignored, as the base-directory convention says.
    if (base.is_absolute()) {
      return base / "vortan" / "vortan.toml";
    }
  }
  auto home = home_directory(env);
  if (!home) {
    return std::nullopt;
  }
  return *home / ".config" / "vortan" / "vortan.toml";
#endif
}

}  // namespace vortan::platform
