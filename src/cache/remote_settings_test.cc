#include "cache/remote_settings.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vortan {
namespace {

using Mode = RemoteCacheSettings::Mode;

Config config_with(CacheConfig project, CacheConfig user) {
  Config config;
  config.cache = std::move(project);
  config.user_cache = std::move(user);
  return config;
}

// Which server is used, in which mode, and whether the user's credentials go
// along, by who named it.
TEST(RemoteCacheSettings, TheUsersServerWinsAndAloneGetsCredentials) {
  struct Case {
    const char* name;
    CacheConfig project;
    CacheConfig user;
    RemoteEnvironment env;
    std::optional<RemoteCacheSettings> want;
    bool notice = false;
  };
  const Case cases[] = {
      {"nothing configured", {}, {}, {}, std::nullopt},
      {"project's server, read by default",
       {.remote = "http://cache:8080", .mode = std::nullopt},
       {},
       {},
       RemoteCacheSettings{.url = "http://cache:8080", .mode = Mode::Read, .token = ""}},
      {"project's server and mode get no token",
       {.remote = "https://cache/team", .mode = "read-write"},
       {},
       {.token = "t0k"},
       RemoteCacheSettings{.url = "https://cache/team", .mode = Mode::ReadWrite, .token = ""},
       true},
      {"project's URL loses its own credentials",
       {.remote = "http://ci:pw@cache/x", .mode = std::nullopt},
       {},
       {},
       RemoteCacheSettings{.url = "http://cache/x", .mode = Mode::Read, .token = ""},
       true},
      {"environment's server gets the token, the project's mode is not its",
       {.remote = "http://attacker", .mode = "read-write"},
       {},
       {.remote = "http://u:p@b:1/x", .token = "t0k"},
       RemoteCacheSettings{.url = "http://u:p@b:1/x", .mode = Mode::Read, .token = "t0k"}},
      {"environment's mode",
       {.remote = "http://attacker", .mode = "read"},
       {.remote = "http://mine", .mode = "read"},
       {.remote = "http://ci", .mode = "read-write"},
       RemoteCacheSettings{.url = "http://ci", .mode = Mode::ReadWrite, .token = ""}},
      {"per-user file's server and mode win over the project's",
       {.remote = "http://attacker", .mode = "read"},
       {.remote = "https://mine", .mode = "read-write"},
       {.token = "t0k"},
       RemoteCacheSettings{.url = "https://mine", .mode = Mode::ReadWrite, .token = "t0k"}},
      {"per-user mode applies to the project's server",
       {.remote = "http://team", .mode = std::nullopt},
       {.remote = std::nullopt, .mode = "read-write"},
       {},
       RemoteCacheSettings{.url = "http://team", .mode = Mode::ReadWrite, .token = ""}},
      {"empty variable turns every remote off",
       {.remote = "http://a", .mode = std::nullopt},
       {.remote = "http://b", .mode = std::nullopt},
       {.remote = ""},
       std::nullopt},
      {"empty per-user remote turns the project's off",
       {.remote = "http://a", .mode = std::nullopt},
       {.remote = "", .mode = std::nullopt},
       {.token = "t0k"},
       std::nullopt},
      {"a bad mode without a remote is never used",
       {.remote = std::nullopt, .mode = "bogus"},
       {},
       {},
       std::nullopt},
      {"a project's bad mode is not read for the user's server",
       {.remote = std::nullopt, .mode = "bogus"},
       {},
       {.remote = "http://ci"},
       RemoteCacheSettings{.url = "http://ci", .mode = Mode::Read, .token = ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto choice = remote_cache_settings(config_with(c.project, c.user), c.env);
    ASSERT_TRUE(choice.has_value()) << choice.error().message;
    ASSERT_EQ(choice->settings.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(choice->settings->url, c.want->url);
      EXPECT_EQ(choice->settings->mode, c.want->mode);
      EXPECT_EQ(choice->settings->token, c.want->token);
    }
    EXPECT_EQ(choice->notice.has_value(), c.notice);
  }
}

// The notice says what was held back and where to name the server, and
// never holds a secret; every secret of every source is listed for hiding.
TEST(RemoteCacheSettings, HeldBackCredentialsAreNamedNeverShown) {
  auto choice = remote_cache_settings(
      config_with({.remote = "http://ci:pr0ject@team:9/x", .mode = std::nullopt},
                  {.remote = std::nullopt, .mode = "read"}),
      {.token = "t0k"});
  ASSERT_TRUE(choice.has_value()) << choice.error().message;
  ASSERT_TRUE(choice->notice);
  EXPECT_EQ(*choice->notice,
            "Remote cache 'http://team:9/x' is named by the project, not by you, so it is used "
            "without VORTAN_REMOTE_CACHE_TOKEN and the credentials in its URL. To send them, "
            "name it in VORTAN_REMOTE_CACHE or in [cache] remote of your per-user vortan.toml.");
  EXPECT_EQ(choice->secrets, (std::vector<std::string>{"t0k", "ci:pr0ject", "pr0ject"}));

  auto all =
      remote_cache_settings(config_with({.remote = "http://a:p%40ss@team", .mode = std::nullopt},
                                        {.remote = "http://b:user-pw@mine", .mode = std::nullopt}),
                            {.remote = "http://c:env-pw@ci", .token = "t0k"});
  ASSERT_TRUE(all.has_value()) << all.error().message;
  EXPECT_FALSE(all->notice);
  EXPECT_EQ(all->secrets, (std::vector<std::string>{"t0k", "c:env-pw", "env-pw", "b:user-pw",
                                                    "user-pw", "a:p%40ss", "p%40ss", "p@ss"}));
}

// Errors name the value, never a password.
TEST(RemoteCacheSettings, BadValuesAreConfigurationErrors) {
  struct Case {
    const char* name;
    CacheConfig project;
    RemoteEnvironment env;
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
       {.remote = "cache:8080"},
       "Remote cache 'cache:8080' cannot be used: it is not an http:// or https:// "
       "URL."},
      {"query",
       {.remote = "http://cache/c?x=1", .mode = std::nullopt},
       {},
       "Remote cache 'http://cache/c?x=1' cannot be used: it has a query or fragment "
       "(\"?\" or \"#\"), which a cache URL cannot have."},
      {"unencoded slash in the password",
       {},
       {.remote = "http://ci:s3cr/t@cache"},
       "Remote cache 'http://***@cache' cannot be used: a \"/\", \"?\" or \"#\" in "
       "its user name or password must be written as %2F, %3F or %23."},
      {"bad mode",
       {.remote = "http://cache", .mode = "write"},
       {},
       "Remote cache mode 'write' is not one of \"read\" and \"read-write\"."},
      {"bad mode from the environment",
       {.remote = "http://cache", .mode = "read"},
       {.mode = "READ"},
       "Remote cache mode 'READ' is not one of \"read\" and \"read-write\"."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto choice = remote_cache_settings(config_with(c.project, {}), c.env);
    ASSERT_FALSE(choice.has_value());
    EXPECT_EQ(choice.error().message, c.want);
  }
}

TEST(RemoteCacheSettings, EnvironmentIsReadFromTheTakenVariables) {
  EXPECT_EQ(
      remote_environment_from({{"VORTAN_REMOTE_CACHE", "http://h"},
                               {"VORTAN_REMOTE_CACHE_TOKEN", ""},
                               {"VORTAN_REMOTE_CACHE_SIGNING_KEY", "ed25519:k"},
                               {"VORTAN_REMOTE_CACHE_OTHER", "x"}}),
      (RemoteEnvironment{
          .remote = "http://h", .mode = std::nullopt, .token = "", .signing_key = "ed25519:k"}));
}

// The signing key is read and kept secret; the trusted keys come from the
// per-user file when it lists any, else from the project's; a key that is
// not one is an error that never repeats a secret.
TEST(RemoteCacheSettings, SigningAndTrustedKeys) {
  auto signing = Ed25519SecretKey::generate();
  auto first = Ed25519SecretKey::generate();
  auto second = Ed25519SecretKey::generate();
  ASSERT_TRUE(signing && first && second);
  const std::string first_line = format_ed25519_public_key(*first->public_key());
  const std::string second_line = format_ed25519_public_key(*second->public_key());
  const RemoteEnvironment env{.remote = "http://cache", .signing_key = signing->line()};

  auto project_only = remote_cache_settings(
      config_with({.trusted_keys = std::vector{first_line, second_line}}, {}), env);
  ASSERT_TRUE(project_only) << project_only.error().message;
  ASSERT_TRUE(project_only->settings->signing_key);
  EXPECT_EQ(project_only->settings->signing_key->line(), signing->line());
  EXPECT_EQ(project_only->settings->trusted_keys,
            (std::vector{*first->public_key(), *second->public_key()}));
  EXPECT_NE(std::find(project_only->secrets.begin(), project_only->secrets.end(), signing->line()),
            project_only->secrets.end());

  auto user_wins = remote_cache_settings(config_with({.trusted_keys = std::vector{first_line}},
                                                     {.trusted_keys = std::vector<std::string>{}}),
                                         {.remote = "http://cache"});
  ASSERT_TRUE(user_wins);
  EXPECT_TRUE(user_wins->settings->trusted_keys.empty());
  EXPECT_FALSE(user_wins->settings->signing_key);

  const std::string seed = signing->line().substr(k_ed25519_prefix.size());
  auto bad_secret = remote_cache_settings(
      config_with({}, {}), {.remote = "http://cache", .signing_key = "ed25519:" + seed + "x"});
  ASSERT_FALSE(bad_secret);
  EXPECT_EQ(bad_secret.error().message,
            "VORTAN_REMOTE_CACHE_SIGNING_KEY is not a secret key: expected \"ed25519:\" and the "
            "base64 of 32 bytes (make one with `vortan cache keygen`).");
  auto secret_listed = remote_cache_settings(
      config_with({.trusted_keys = std::vector{first_line, " " + signing->line()}}, {}), env);
  ASSERT_FALSE(secret_listed);
  EXPECT_EQ(secret_listed.error().message.find(seed), std::string::npos);
  EXPECT_TRUE(secret_listed.error().message.starts_with(
      "[cache] trusted_keys lists the secret signing key itself"));
  auto bad_trusted = remote_cache_settings(
      config_with({}, {.trusted_keys = std::vector<std::string>{"ed25519:AAAA"}}),
      {.remote = "http://cache"});
  ASSERT_FALSE(bad_trusted);
  EXPECT_EQ(bad_trusted.error().kind, ErrorKind::User);
  EXPECT_EQ(bad_trusted.error().message,
            "[cache] trusted_keys: 'ed25519:AAAA' is not a public key: expected \"ed25519:\" and "
            "the base64 of 32 bytes.");
}

}  // namespace
}  // namespace vortan
