#include "platform/env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace vortan::platform {
namespace {

// What getenv says of `name`: the C library's own view of the environment.
std::optional<std::string> getenv_value(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

// The process environment wins over added defaults, and among the defaults
// the first definition of a name wins, as with `.env` files.
TEST(Env, DefaultsNeverOverrideAndTheFirstDefinitionWins) {
  ::setenv("VORTAN_ENV_TEST_SET", "outside", 1);
  add_env_defaults({{"VORTAN_ENV_TEST_SET", "file"},
                    {"VORTAN_ENV_TEST_NEW", "one"},
                    {"VORTAN_ENV_TEST_NEW", "two"},
                    {"VORTAN_ENV_TEST_EMPTY", ""}});
  EXPECT_EQ(getenv_value("VORTAN_ENV_TEST_SET"), "outside");
  EXPECT_EQ(getenv_value("VORTAN_ENV_TEST_NEW"), "one");
  EXPECT_EQ(getenv_value("VORTAN_ENV_TEST_EMPTY"), "");
  EXPECT_EQ(current_environment().at("VORTAN_ENV_TEST_NEW"), "one");
  // The ordinary functions keep working on the replaced environment.
  ::setenv("VORTAN_ENV_TEST_NEW", "three", 1);
  EXPECT_EQ(getenv_value("VORTAN_ENV_TEST_NEW"), "three");
  ::unsetenv("VORTAN_ENV_TEST_NEW");
  EXPECT_EQ(getenv_value("VORTAN_ENV_TEST_NEW"), std::nullopt);
}

// Taken variables leave the environment (and with them every name of the
// family, however it goes on); their values come back to the caller, and the
// bytes they were held in no longer hold them.
TEST(Env, TakenVariablesLeaveTheEnvironmentAndTheirBytes) {
  // putenv makes the environment point into this buffer, as it points into
  // the initial stack at start-up.
  static char entry[] = "VORTAN_ENV_TEST_TAKE=s3cret";
  ::putenv(entry);
  ::setenv("VORTAN_ENV_TEST_TAKE_TOO", "", 1);
  ::setenv("VORTAN_ENV_TEST_KEEP", "kept", 1);
  Env taken = take_env_with_prefix("VORTAN_ENV_TEST_TAKE");
  EXPECT_EQ(taken, (Env{{"VORTAN_ENV_TEST_TAKE", "s3cret"}, {"VORTAN_ENV_TEST_TAKE_TOO", ""}}));
  EXPECT_EQ(getenv_value("VORTAN_ENV_TEST_TAKE"), std::nullopt);
  EXPECT_EQ(getenv_value("VORTAN_ENV_TEST_TAKE_TOO"), std::nullopt);
  EXPECT_EQ(getenv_value("VORTAN_ENV_TEST_KEEP"), "kept");
  EXPECT_FALSE(current_environment().contains("VORTAN_ENV_TEST_TAKE"));
  EXPECT_EQ(std::string(entry, sizeof entry - 1), "VORTAN_ENV_TEST_TAKE=" + std::string(6, '\0'));
  ::unsetenv("VORTAN_ENV_TEST_KEEP");
}

}  // namespace
}  // namespace vortan::platform
