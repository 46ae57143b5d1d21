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

}  // namespace
}  // namespace vortan::platform
