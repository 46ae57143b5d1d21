#include "cache/remote_transfer.h"

#include <gtest/gtest.h>

namespace vortan {
namespace {

TEST(RemoteMeta, RoundTripsAndRefusesAnythingElse) {
  RemoteMeta meta{.duration = std::chrono::nanoseconds(2'000'000'123), .modes = {0755, 0644}};
  std::string json = format_remote_meta(meta);
  EXPECT_EQ(
      json,
      R"({"format":"vortan-remote-meta","version":1,"duration_ns":2000000123,"modes":[493,420]})");
  EXPECT_EQ(parse_remote_meta(json), meta);
  EXPECT_EQ(parse_remote_meta(format_remote_meta(RemoteMeta{})), RemoteMeta{});

  const char* refused[] = {
      "",
      "{}",
      R"({"format":"vortan-remote-meta","version":2,"duration_ns":1,"modes":[]})",
      R"({"format":"other","version":1,"duration_ns":1,"modes":[]})",
      R"({"format":"vortan-remote-meta","version":1,"duration_ns":1,"modes":[1,]})",
      R"({"format":"vortan-remote-meta","version":1,"duration_ns":1,"modes":[99999]})",
      R"({"format":"vortan-remote-meta","version":1,"duration_ns":-1,"modes":[]})",
      R"({"format":"vortan-remote-meta","version":1,"duration_ns":1,"modes":[]} )",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_remote_meta(text).has_value());
  }
}

}  // namespace
}  // namespace vortan
