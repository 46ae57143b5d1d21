/*
 * Checks that the key made from an ActionKeyParts changes with the parts altered here, comes out
 * the same for equal parts and matches one pinned value. Both key tests start from base_parts(),
 * so an edit there moves the baseline of both. The last test covers how environment values are
 * collected and digested.
 */
#include "cache/action_key.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace vortan {
namespace {

ActionKeyParts base_parts() {
  return ActionKeyParts{.command_line = "python -m build",
                        .content_digest = std::string(64, 'a'),
                        .paths_digest = std::string(64, 'b'),
                        .env = {{"CI", "1"}, {"MODE", std::nullopt}},
                        .outputs = {"dist/"},
                        .platform = "linux-x86_64"};
}

// Every ingredient changes the key, each change to a different one; the
// task's name is no ingredient at all.
TEST(ActionKey, EveryIngredientChangesTheKey) {
  struct Case {
    const char* name;
    std::function<void(ActionKeyParts&)> change;
  };
  // The content and paths cases put the same digest into different fields, so a value's place must
  // count as well as its bytes.
  const Case cases[] = {
      {"command", [](auto& p) { p.command_line += " --wheel"; }},
      {"content", [](auto& p) { p.content_digest = std::string(64, 'c'); }},
      {"paths", [](auto& p) { p.paths_digest = std::string(64, 'c'); }},
      {"unset variable now empty", [](auto& p) { p.env[1].second = ""; }},
      {"value", [](auto& p) { p.env[0].second = "2"; }},
      {"variable dropped", [](auto& p) { p.env.pop_back(); }},
      {"outputs", [](auto& p) { p.outputs.push_back("build/"); }},
      {"outputs split differently",
       [](auto& p) {
         // Joined together these still read "dist/", like the base's single output, so the key has
         // to keep the boundaries between list items.
         p.outputs = {"dist", "/"};
       }},
      {"command absorbing a field", [](auto& p) { p.command_line += std::string(64, 'a'); }},
      {"platform", [](auto& p) { p.platform = "macos-aarch64"; }},
      {"python environment", [](auto& p) { p.python_env = std::string(64, 'e'); }},
  };
  auto base = action_key(base_parts());
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(base->size(), 64u);
  EXPECT_EQ(action_key(base_parts()).value(), *base);
  std::set<std::string> keys = {*base};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ActionKeyParts parts = base_parts();
    c.change(parts);
    auto key = action_key(parts);
    ASSERT_TRUE(key.has_value());
    // The set starts with the base key, so a failed insert means this key equals the base's or
    // that of an earlier case.
    EXPECT_TRUE(keys.insert(*key).second);
  }
}

// The key of one fixed set of parts, pinned: a change to how the key is
// taken orphans every entry already shared, so it must be deliberate.
TEST(ActionKey, KeyOfFixedPartsIsPinned) {
  EXPECT_EQ(action_key(base_parts()).value(),
            "f8a642b24853a71d5a9be125dddafb9474ea64ed71df87f1bfb4779464c45200");
}

TEST(ActionKey, InputEnvValuesAreSortedAndTellUnsetFromEmpty) {
  platform::Env env = {{"B", ""}, {"A", "x"}, {"UNLISTED", "y"}};
  // C is not in the environment and comes back unset, B is asked for twice and comes back once,
  // and UNLISTED was not asked for.
  EnvValues values = input_env_values({"C", "B", "A", "B"}, env);
  EXPECT_EQ(values, (EnvValues{{"A", "x"}, {"B", ""}, {"C", std::nullopt}}));
  EXPECT_EQ(env_digest(values).value(), env_digest(input_env_values({"A", "B", "C"}, env)).value());
  EXPECT_NE(env_digest({{"B", ""}}).value(), env_digest({{"B", std::nullopt}}).value());
  EXPECT_FALSE(current_platform().empty());
}

}  // namespace
}  // namespace vortan
