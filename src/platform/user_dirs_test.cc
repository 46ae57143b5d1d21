/*
 * Runs a table of environments through `user_config_file` and compares the resulting paths as
 * strings. Each case passes its own `Env`, so the process environment is neither read nor changed
 * by the test; only the empty-`HOME` case depends on the machine, and its expectation comes from a
 * separate user database lookup.
 */
#include "platform/user_dirs.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

namespace vortan::platform {
namespace {

std::string database_home() {
  const passwd* entry = ::getpwuid(::getuid());
  // The string copies the path out of storage that a later `getpwuid` call may overwrite.
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

TEST(UserDirs, UserConfigFileFollowsTheEnvironment) {
  const std::string fallback = database_home();
  struct Case {
    const char* name;
    Env env;
    // nullopt means that no path is expected.
    std::optional<std::string> want;
  };
  const Case cases[] = {
#ifdef __APPLE__
      {"home",
       {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/x"}},
       "/h/Library/Application Support/com.vortan.vortan/vortan.toml"},
#else
      {"XDG_CONFIG_HOME wins",
       {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/x"}},
       "/x/vortan/vortan.toml"},
      {"relative XDG_CONFIG_HOME is ignored",
       {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "rel"}},
       "/h/.config/vortan/vortan.toml"},
      {"empty XDG_CONFIG_HOME is ignored",
       {{"HOME", "/h"}, {"XDG_CONFIG_HOME", ""}},
       "/h/.config/vortan/vortan.toml"},
      {"home only", {{"HOME", "/h"}}, "/h/.config/vortan/vortan.toml"},
      {"empty HOME falls back to the user database",
       {{"HOME", ""}},
       fallback.empty() ? std::nullopt : std::optional(fallback + "/.config/vortan/vortan.toml")},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = user_config_file(c.env);
    if (c.want) {
      // A failure here leaves the whole test, skipping later cases, but keeps the next line from
      // dereferencing an empty optional.
      ASSERT_TRUE(file.has_value());
      EXPECT_EQ(file->string(), *c.want);
    } else {
      EXPECT_FALSE(file.has_value());
    }
  }
}

}  // namespace
}  // namespace vortan::platform
