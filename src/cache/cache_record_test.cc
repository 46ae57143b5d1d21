#include "cache/cache_record.h"

#include <gtest/gtest.h>

#include <string>

namespace vortan {
namespace {

CacheRecord sample(bool with_stat) {
  CacheRecord record;
  record.command_digest = std::string(64, 'a');
  record.content_digest = std::string(64, 'b');
  record.paths_digest = std::string(64, 'c');
  if (with_stat) {
    record.stat_digest = std::string(64, 'd');
  }
  return record;
}

TEST(CacheRecord, RoundTripsWithAndWithoutStatDigest) {
  for (bool with_stat : {true, false}) {
    SCOPED_TRACE(with_stat);
    CacheRecord record = sample(with_stat);
    auto parsed = parse_cache_record(format_cache_record(record));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, record);
  }
}

TEST(CacheRecord, RejectsAnythingButAWholeRecordOfThisVersion) {
  const std::string good = format_cache_record(sample(true));
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"truncated", good.substr(0, good.size() - 10)},
      {"no final newline", good.substr(0, good.size() - 1)},
      {"trailing line", good + "extra 1\n"},
      {"other version", replaced("record 1", "record 2")},
      {"upper-case digest", replaced(std::string(64, 'a'), std::string(64, 'A'))},
      {"short digest", replaced(std::string(64, 'b'), std::string(63, 'b'))},
      {"missing field", replaced("paths " + std::string(64, 'c') + "\n", "")},
      {"fields swapped", replaced("command ", "digestx ")},
      {"carriage returns", replaced("\n", "\r\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_cache_record(c.text).has_value());
  }
}

}  // namespace
}  // namespace vortan
