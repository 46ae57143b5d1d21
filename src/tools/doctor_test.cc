/*
 * Checks `find_external_inputs` on configurations built in memory; paths are compared as text, so
 * none has to exist.
 */
#include "tools/doctor.h"

#include <gtest/gtest.h>

namespace vortan {
namespace {

TEST(Doctor, ReportsAbsoluteInputsOutsideTheRoot) {
  struct Case {
    const char* input;
    bool external;
  };
  // "/work/app2/data" shares leading characters with the root but not the component "app", and
  // "/work/app/../etc" normalizes to "/work/etc".
  const Case cases[] = {
      {"/etc/hosts", true},  {"/work/app2/data", true},
      {"/work", true},       {"/work/app/../etc", true},
      {"/", true},           {"/work/app", false},
      {"/work/app/", false}, {"/work/app/data", false},
      {"../shared", false},  {"data/../../x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Config config;
    config.tasks["t"].inputs = {c.input};
    auto found = find_external_inputs(config, "/work/app");
    EXPECT_EQ(found.size(), c.external ? 1u : 0u);
  }
}

TEST(Doctor, ExternalInputsFollowTaskThenListOrder) {
  Config config;
  // Task "b" is filled before "a", yet "a" is reported first; within "b", "/x/2" stays ahead of
  // "/x/1".
  config.tasks["b"].inputs = {"/x/2", "src", "/x/1"};
  config.tasks["a"].inputs = {"/x/3"};
  config.tasks["c"].inputs = {"/srv/project/ok"};
  EXPECT_EQ(find_external_inputs(config, "/srv/project"),
            (std::vector<ExternalInput>{{"a", "/x/3"}, {"b", "/x/2"}, {"b", "/x/1"}}));
  EXPECT_TRUE(find_external_inputs(config, "/").empty());
}

}  // namespace
}  // namespace vortan
