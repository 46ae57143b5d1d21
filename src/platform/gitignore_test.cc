/*
 * Checks the fallbacks of global_excludes_path when no config names an excludes file: the XDG
 * directory wins over home, home alone leads to .config, and empty settings give nothing.
 */
#include "platform/gitignore.h"

#include <gtest/gtest.h>

namespace vortan::platform {
namespace {

TEST(Gitignore, GlobalExcludesFileFollowsTheUserDirectories) {
  IgnoreSettings xdg{.home = "/home/u", .xdg_config_home = "/nonexistent-xdg"};
  EXPECT_EQ(global_excludes_path(xdg), std::filesystem::path("/nonexistent-xdg/git/ignore"));
  IgnoreSettings home_only{.home = "/nonexistent-home", .xdg_config_home = std::nullopt};
  EXPECT_EQ(global_excludes_path(home_only),
            std::filesystem::path("/nonexistent-home/.config/git/ignore"));
  EXPECT_EQ(global_excludes_path({}), std::nullopt);
}

}  // namespace
}  // namespace vortan::platform
