#include "util/url.h"

#include <gtest/gtest.h>

namespace vortan {
namespace {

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
