#include "util/url.h"

#include <gtest/gtest.h>

namespace vortan {
namespace {

TEST(Url, RedactHidesOnlyThePassword) {
  struct Case {
    const char* name;
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"no user part", "http://cache:8080/prefix", "http://cache:8080/prefix"},
      {"user and password", "https://ci:s3cret@cache.example/v1",
       "https://ci:***@cache.example/v1"},
      {"user without password", "http://ci@cache:8080", "http://ci@cache:8080"},
      {"empty password", "http://ci:@cache", "http://ci:***@cache"},
      {"unencoded @ and : in the password", "http://ci:a@b:c@cache:80/x",
       "http://ci:***@cache:80/x"},
      {"@ in the path is not a user part", "http://cache/a@b:c", "http://cache/a@b:c"},
      {"no scheme", "ci:s3cret@cache:8080/x", "ci:***@cache:8080/x"},
      {"request path kept", "http://u:p@h/ac/0123", "http://u:***@h/ac/0123"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact_url(c.url), c.want);
  }
}

TEST(Url, SecretsAreThePasswordAsWrittenAndDecoded) {
  EXPECT_EQ(url_secrets("http://u:p%40ss@h"), (std::vector<std::string>{"p%40ss", "p@ss"}));
  EXPECT_EQ(url_secrets("http://u:plain@h"), (std::vector<std::string>{"plain"}));
  EXPECT_TRUE(url_secrets("http://u@h").empty());
  EXPECT_TRUE(url_secrets("http://h/a:b@c").empty());
  EXPECT_EQ(hide_secrets("token abc and abcabc", {"abc", ""}), "token *** and ******");
}

TEST(Url, ParseAcceptsHttpAndHttpsOnly) {
  struct Case {
    const char* url;
    std::optional<std::string> base;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"HTTPS://cache.example/", "HTTPS://cache.example"},
      {"http://u:p@h:1/prefix//", "http://u:p@h:1/prefix"},
      {"ftp://h/", std::nullopt},
      {"file:///tmp/cache", std::nullopt},
      {"127.0.0.1:8080", std::nullopt},
      {"http://", std::nullopt},
      {"http://u:p@/x", std::nullopt},
      {"http://h/x?y=1", std::nullopt},
      {"http://h/a b", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = parse_http_url(c.url);
    ASSERT_EQ(parsed.has_value(), c.base.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->base, *c.base);
    }
  }
}

}  // namespace
}  // namespace vortan
