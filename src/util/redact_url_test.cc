#include "util/redact_url.h"

#include <gtest/gtest.h>

namespace vortan {
namespace {

TEST(RedactUrl, HidesOnlyThePassword) {
  struct Case {
    const char* name;
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"no user", "http://cache:8080/ac", "http://cache:8080/ac"},
      {"user only", "https://ci@cache/x", "https://ci@cache/x"},
      {"user and password", "https://ci:s3cret@cache:9090/p", "https://ci:***@cache:9090/p"},
      {"password with @ and :", "http://u:a@b:c@host/", "http://u:***@host/"},
      {"@ in the path only", "http://host/a@b:c", "http://host/a@b:c"},
      {"no scheme", "u:pw@host", "u:***@host"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact_url(c.url), c.want);
  }
}

}  // namespace
}  // namespace vortan
