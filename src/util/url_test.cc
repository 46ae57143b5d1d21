#include "util/url.h"

#include <gtest/gtest.h>

#include "util/redact_url.h"

namespace vortan {
namespace {

TEST(Url, SecretsAreTheUserPartThenThePasswordOrALoneUserAsWrittenAndDecoded) {
  EXPECT_EQ(url_secrets("http://u:p%40ss@h"),
            (std::vector<std::string>{"u:p%40ss", "p%40ss", "p@ss"}));
  EXPECT_EQ(url_secrets("http://u:plain@h"), (std::vector<std::string>{"u:plain", "plain"}));
  EXPECT_EQ(url_secrets("http://:plain@h"), (std::vector<std::string>{"plain"}));
  EXPECT_EQ(url_secrets("http://TOKEN@h"), (std::vector<std::string>{"TOKEN"}));
  EXPECT_EQ(url_secrets("http://ci:s3cr/t@h"), (std::vector<std::string>{"ci:s3cr/t", "s3cr/t"}));
  EXPECT_TRUE(url_secrets("http://u:@h").empty());
  EXPECT_TRUE(url_secrets("http://h/a").empty());
  EXPECT_EQ(hide_secrets("token abc and abcabc", {"abc", ""}), "token *** and ******");
  // In order: the user name goes with its password, as `redact_url` shows it.
  EXPECT_EQ(hide_secrets("curl http://ci:pw@h", url_secrets("http://ci:pw@h")),
            "curl http://***@h");
}

// Every form goes through both the check and the redaction: whatever the
// check says, nothing secret may show.
TEST(Url, CheckAndRedactionAgreeOnEveryForm) {
  struct Case {
    const char* url;
    std::optional<std::string> base;  // nothing: refused
    const char* shown;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"HTTPS://cache.example/", "https://cache.example", "HTTPS://cache.example/"},
      {"Http://[::1]:9/p", "http://[::1]:9/p", "Http://[::1]:9/p"},
      {"http://u:p@h:1/prefix//", "http://u:p@h:1/prefix", "http://***@h:1/prefix//"},
      {"http://TOKEN@h", "http://TOKEN@h", "http://***@h"},
      {"http://u:a@b:c@host/", "http://u:a@b:c@host", "http://***@host/"},
      {"http://ci:p%2Fw@host", "http://ci:p%2Fw@host", "http://***@host"},
      {"http://ci:s3cr/t@host", std::nullopt, "http://***@host"},
      {"http://ci:pa?ss@host", std::nullopt, "http://***@host"},
      {"http://ci:pa#ss@host/x", std::nullopt, "http://***@host/x"},
      {"http://h/x?y=1", std::nullopt, "http://h/x?y=1"},
      {"http://h/x#top", std::nullopt, "http://h/x#top"},
      {"http://h:0", std::nullopt, "http://h:0"},
      {"http://h:99999", std::nullopt, "http://h:99999"},
      {"http://h:", std::nullopt, "http://h:"},
      {"ftp://h/", std::nullopt, "ftp://h/"},
      {"file:///tmp/cache", std::nullopt, "file:///tmp/cache"},
      {"127.0.0.1:8080", std::nullopt, "127.0.0.1:8080"},
      {"http://", std::nullopt, "http://"},
      {"http://u:p@/x", std::nullopt, "http://***@/x"},
      {"http://h/a b", std::nullopt, "http://h/a b"},
      {"u:pw@host", std::nullopt, "***@host"},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto checked = check_http_url(c.url);
    ASSERT_EQ(checked.has_value(), c.base.has_value());
    if (checked) {
      EXPECT_EQ(checked->base, *c.base);
    } else {
      EXPECT_FALSE(checked.error().message.empty());
    }
    EXPECT_EQ(redact_url(c.url), c.shown);
  }
}

// The user part is dropped up to the same "@" the redaction hides up to.
TEST(Url, WithoutCredentialsDropsTheWholeUserPart) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"http://u:p@h:1/prefix", "http://h:1/prefix"}, {"https://TOKEN@h", "https://h"},
      {"http://u:a@b:c@host/", "http://host/"},       {"http://:@[::1]:9", "http://[::1]:9"},
      {"http://h:8080/x", "http://h:8080/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(without_credentials(c.url), c.want);
  }
}

}  // namespace
}  // namespace vortan
