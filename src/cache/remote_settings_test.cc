#include "cache/remote_settings.h"

#include <gtest/gtest.h>

namespace vortan {
namespace {

using Mode = RemoteCacheSettings::Mode;

TEST(RemoteCacheSettings, EnvironmentWinsOverTheTable) {
  struct Case {
    const char* name;
    CacheConfig table;
    platform::Env env;
    std::optional<RemoteCacheSettings> want;
  };
  const Case cases[] = {
      {"nothing configured", {}, {}, std::nullopt},
      {"table, read by default",
       {.remote = "http://cache:8080", .mode = std::nullopt},
       {},
       RemoteCacheSettings{.url = "http://cache:8080", .mode = Mode::Read, .token = ""}},
      {"table read-write with a token",
       {.remote = "https://cache/team", .mode = "read-write"},
       {{"VORTAN_REMOTE_CACHE_TOKEN", "t0k"}},
       RemoteCacheSettings{.url = "https://cache/team", .mode = Mode::ReadWrite, .token = "t0k"}},
      {"environment overrides both",
       {.remote = "http://a", .mode = "read-write"},
       {{"VORTAN_REMOTE_CACHE", "http://b"}, {"VORTAN_REMOTE_CACHE_MODE", "read"}},
       RemoteCacheSettings{.url = "http://b", .mode = Mode::Read, .token = ""}},
      {"environment alone",
       {},
       {{"VORTAN_REMOTE_CACHE", "http://u:p@b:1/x"}, {"VORTAN_REMOTE_CACHE_MODE", "read-write"}},
       RemoteCacheSettings{.url = "http://u:p@b:1/x", .mode = Mode::ReadWrite, .token = ""}},
      {"empty variable turns the table's remote off",
       {.remote = "http://a", .mode = std::nullopt},
       {{"VORTAN_REMOTE_CACHE", ""}},
       std::nullopt},
      {"a bad mode without a remote is never used",
       {.remote = std::nullopt, .mode = "bogus"},
       {},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = remote_cache_settings(c.table, c.env);
    ASSERT_TRUE(settings.has_value()) << settings.error().message;
    ASSERT_EQ(settings->has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ((*settings)->url, c.want->url);
      EXPECT_EQ((*settings)->mode, c.want->mode);
      EXPECT_EQ((*settings)->token, c.want->token);
    }
  }
}

// Errors name the value, never a password.
TEST(RemoteCacheSettings, BadValuesAreConfigurationErrors) {
  struct Case {
    const char* name;
    CacheConfig table;
    platform::Env env;
    const char* want;
  };
  const Case cases[] = {
      {"other scheme",
       {.remote = "ftp://ci:hunter2@cache/", .mode = std::nullopt},
       {},
       "Remote cache 'ftp://***@cache/' cannot be used: it is not an http:// or "
       "https:// URL."},
      {"no host",
       {.remote = "http://", .mode = std::nullopt},
       {},
       "Remote cache 'http://' cannot be used: it names no host."},
      {"bare host",
       {},
       {{"VORTAN_REMOTE_CACHE", "cache:8080"}},
       "Remote cache 'cache:8080' cannot be used: it is not an http:// or https:// "
       "URL."},
      {"query",
       {.remote = "http://cache/c?x=1", .mode = std::nullopt},
       {},
       "Remote cache 'http://cache/c?x=1' cannot be used: it has a query or fragment "
       "(\"?\" or \"#\"), which a cache URL cannot have."},
      {"unencoded slash in the password",
       {},
       {{"VORTAN_REMOTE_CACHE", "http://ci:s3cr/t@cache"}},
       "Remote cache 'http://***@cache' cannot be used: a \"/\", \"?\" or \"#\" in "
       "its user name or password must be written as %2F, %3F or %23."},
      {"bad mode",
       {.remote = "http://cache", .mode = "write"},
       {},
       "Remote cache mode 'write' is not one of \"read\" and \"read-write\"."},
      {"bad mode from the environment",
       {.remote = "http://cache", .mode = "read"},
       {{"VORTAN_REMOTE_CACHE_MODE", "READ"}},
       "Remote cache mode 'READ' is not one of \"read\" and \"read-write\"."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = remote_cache_settings(c.table, c.env);
    ASSERT_FALSE(settings.has_value());
    EXPECT_EQ(settings.error().message, c.want);
  }
}

}  // namespace
}  // namespace vortan
