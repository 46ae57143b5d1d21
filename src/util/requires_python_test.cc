#include "util/requires_python.h"

#include <gtest/gtest.h>

namespace vortan {
namespace {

TEST(RequiresPython, JudgesEachOperator) {
  struct Case {
    const char* version;
    const char* specifier;
    std::optional<bool> want;
  };
  const Case cases[] = {
      {"3.11.7", ">=3.11", true},
      {"3.10.14", ">=3.11", false},
      {"3.11.0", ">=3.11", true},  // missing numbers count as 0
      {"3.12.1", ">=3.10, <3.12", false},
      {"3.11.9", " >=3.10 ,<3.12 ", true},
      {"3.12.0", "<=3.12", true},
      {"3.12.1", "<=3.12", false},
      {"3.12.0", ">3.12", false},
      {"3.11.7", "==3.11.*", true},
      {"3.12.0", "==3.11.*", false},
      {"3.11.0", "==3.11", true},
      {"3.12.4", "!=3.12.*", false},
      {"3.13.1", "!=3.12.*", true},
      {"3.11.2", "~=3.11", true},
      {"4.0.0", "~=3.11", false},
      {"3.11.9", "~=3.11.2", true},
      {"3.12.0", "~=3.11.2", false},
      {"3.13.0rc1", ">=3.13", true},  // the interpreter's pre-release tail is dropped
      {"3.11.7", "===3.11.7", true},
      // Not judged: an unknown version, an operator, a pre-release bound,
      // a wildcard where none belongs, an empty clause.
      {"", ">=3.11", std::nullopt},
      {"3.11.7", "3.11", std::nullopt},
      {"3.11.7", ">=3.13.0b1", std::nullopt},
      {"3.11.7", ">=3.*", std::nullopt},
      {"3.11.7", ">=3.10,", std::nullopt},
      {"3.11.7", "~=3", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.specifier);
    EXPECT_EQ(satisfies_requires_python(c.version, c.specifier), c.want);
  }
}

}  // namespace
}  // namespace vortan
