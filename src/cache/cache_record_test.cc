/*
 * Checks that a cache record survives being written as text and read back, and that damaged text
 * yields no record at all. Both tests start from sample(), whose full form fills the optional
 * parts and whose bare form leaves them empty. The rejection test formats the full form once and
 * derives its bad texts from that string, nearly all by one small edit, while the round-trip test
 * shows that the unedited text parses.
 */
#include "cache/cache_record.h"

#include <gtest/gtest.h>

#include <string>

namespace vortan {
namespace {

// Each digest repeats a digit of its own, so that two fields mixed up show in the comparison and a
// search for one digest's 64 digits finds that field alone.
CacheRecord sample(bool with_stat) {
  CacheRecord record;
  record.command_digest = std::string(64, 'a');
  record.content_digest = std::string(64, 'b');
  record.paths_digest = std::string(64, 'c');
  record.env_digest = std::string(64, 'e');
  record.outputs_digest = std::string(64, 'f');
  if (with_stat) {
    record.python_digest = std::string(64, '9');
    record.stat_digest = std::string(64, 'd');
    record.outputs.push_back(RecordedOutput{.path = "dist/app",
                                            .size = 12,
                                            .mode = 0755,
                                            .sha256 = std::string(64, '1'),
                                            .stat = "2049.77.1700000000000000000.-5"});
    // Any byte may stand in a path, a line break and a space included.
    record.outputs.push_back(RecordedOutput{.path = "out/odd name\nhere",
                                            .size = 0,
                                            .mode = 0644,
                                            .sha256 = std::string(64, '2'),
                                            .stat = std::nullopt});
    // The second entry has a line break in its name and no files: it must come back as an entry
    // with an empty list, not vanish.
    record.dependencies = {
        SeenOutputs{"initdb", {ProducedFile{"db.sqlite3", std::string(64, '3')}}},
        SeenOutputs{"odd task\nname", {}},
    };
  }
  return record;
}

// Without dependencies the record is the one written before they were kept,
// which therefore still reads.
TEST(CacheRecord, RoundTripsWithAndWithoutStatPythonOutputsAndDependencies) {
  for (bool with_stat : {true, false}) {
    SCOPED_TRACE(with_stat);
    CacheRecord record = sample(with_stat);
    auto parsed = parse_cache_record(format_cache_record(record));
    // Ends the test on a failed parse, since the next line dereferences the result.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, record);
  }
}

TEST(CacheRecord, RejectsAnythingButAWholeRecordOfThisVersion) {
  const std::string good = format_cache_record(sample(true));
  // Edits the first match only, so replacing "\n" touches a single line end. When `from` is
  // absent, find() gives npos and replace() throws std::out_of_range, so a pattern that no longer
  // fits the format cannot pass unnoticed.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
  };
  // Length prefixes count bytes: "dist/app" has 8, so 7 leaves a "p" over and 9 reaches past the
  // path's end.
  const Case cases[] = {
      {"empty", ""},
      {"truncated", good.substr(0, good.size() - 10)},
      {"no final newline", good.substr(0, good.size() - 1)},
      {"trailing line", good + "extra 1\n"},
      {"older version", replaced("record 4", "record 3")},
      {"bad python digest", replaced(std::string(64, '9'), "nothing")},
      {"upper-case digest", replaced(std::string(64, 'a'), std::string(64, 'A'))},
      {"short digest", replaced(std::string(64, 'b'), std::string(63, 'b'))},
      {"missing field", replaced("paths " + std::string(64, 'c') + "\n", "")},
      {"fields swapped", replaced("command ", "digestx ")},
      {"carriage returns", replaced("\n", "\r\n")},
      {"fewer outputs than counted", replaced("outputs 2", "outputs 3")},
      {"more outputs than counted", replaced("outputs 2", "outputs 1")},
      {"path longer than its length", replaced("8:dist/app", "7:dist/app")},
      {"path shorter than its length", replaced("8:dist/app", "9:dist/app")},
      {"mode not octal", replaced(" 755 ", " 789 ")},
      {"bad output digest", replaced(std::string(64, '1'), std::string(64, 'x'))},
      {"bad output stat", replaced("2049.77", "2049x77")},
      {"fewer dependencies than counted", replaced("dependencies 2", "dependencies 3")},
      {"no dependencies counted", replaced("dependencies 2", "dependencies 0")},
      {"fewer seen files than counted", replaced("from 1 ", "from 2 ")},
      {"dependency name longer than its length", replaced("6:initdb", "5:initdb")},
      {"bad seen digest", replaced(std::string(64, '3'), std::string(64, 'g'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_cache_record(c.text).has_value());
  }
}

}  // namespace
}  // namespace vortan
