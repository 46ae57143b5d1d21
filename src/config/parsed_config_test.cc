/*
 * Checks that a configuration survives being written as an entry and read back, that an entry is
 * refused under another key or once its bytes are damaged, and that the key follows each thing it
 * is made from. `full_config` supplies one heavily filled record to the first two tests, which
 * format it and then vary the key or the bytes. The last test works on `parsed_config_key` alone,
 * with made-up file identities.
 */
#include "config/parsed_config.h"

#include <gtest/gtest.h>

namespace vortan {
namespace {

// Every field away from its default, so that one the entry forgets shows.
Config full_config() {
  Config config;
  config.warnings = {"unknown key `x`", ""};
  config.vars = {{"A", "1"}, {"B", "two words\nand a line"}};
  config.cache = CacheConfig{.remote = "http://cache.example/v1",
                             .mode = "read",
                             .python_env = false,
                             .trusted_keys = std::vector<std::string>{"ed25519:abc"}};
  // An optional that holds an empty list differs from one that holds nothing, so the entry has to
  // keep "set to no keys" apart from "not set".
  config.user_cache = CacheConfig{.remote = std::nullopt,
                                  .mode = std::nullopt,
                                  .python_env = true,
                                  .trusted_keys = std::vector<std::string>{}};
  TaskConfig task;
  // The `12:34;` in the command looks like the entry's own length prefixes and number endings, so
  // a reader has to go by the stated length and not search for separators.
  task.cmd = "pytest -q; echo 12:34;";
  task.description = "";
  task.hint = "run `make` first";
  task.inputs = {"src/**/*.py", "tests/"};
  task.outputs = {"build/"};
  task.auto_inputs = true;
  task.audit_ignore = {"/tmp/**"};
  task.input_env = {"HOME"};
  task.tags = {"ci", "slow"};
  // A negative code and the largest 32-bit one cover the sign and the upper limit; the damage test
  // edits both.
  task.allow_exit_codes = {-1, 0, 5, 2147483647};
  task.depends_on = {"lint"};
  task.ignore_errors = true;
  task.share = false;
  task.interactive = true;
  task.daemon = true;
  task.env = {{"PYTHONPATH", "src"}, {"Z", ""}};
  task.cwd = "sub dir";
  task.timeout = std::chrono::milliseconds(1500);
  task.python_env = false;
  config.tasks.emplace("test", task);
  TaskConfig plain;
  plain.cmd = "true";
  // The check mark takes three bytes, so this name has 8 characters but 10 bytes, which shows up a
  // length counted in characters.
  config.tasks.emplace("a task \xe2\x9c\x93", plain);
  return config;
}

// Compares member by member so that a failure names the part that differs.
void expect_same(const Config& got, const Config& want) {
  EXPECT_EQ(got.warnings, want.warnings);
  EXPECT_EQ(got.vars, want.vars);
  EXPECT_EQ(got.cache, want.cache);
  EXPECT_EQ(got.user_cache, want.user_cache);
  EXPECT_EQ(got.tasks, want.tasks);
}

TEST(ParsedConfigTest, EntryGivesBackEveryFieldUnderItsKeyOnly) {
  const Config config = full_config();
  const std::string entry = format_parsed_config("key-1", config);
  auto read = read_parsed_config(entry, "key-1");
  ASSERT_TRUE(read.has_value());
  expect_same(*read, config);
  EXPECT_FALSE(read_parsed_config(entry, "key-2"));
  // A proper prefix of the real key, which a comparison of only the leading bytes would let
  // through.
  EXPECT_FALSE(read_parsed_config(entry, "key-"));
  EXPECT_FALSE(read_parsed_config(entry, ""));
  // A configuration with nothing in it must come back as a value, distinct from the empty optional
  // that means refusal.
  auto empty = read_parsed_config(format_parsed_config("k", Config{}), "k");
  ASSERT_TRUE(empty.has_value());
  expect_same(*empty, Config{});
}

TEST(ParsedConfigTest, DamagedEntriesAreRefused) {
  const std::string entry = format_parsed_config("k", full_config());
  // Cut short anywhere, the entry is no entry.
  for (std::size_t size = 0; size < entry.size(); ++size) {
    // The loop stops one byte short of the full entry, which is valid; the fatal check ends the
    // test at the first length wrongly accepted.
    ASSERT_FALSE(read_parsed_config(entry.substr(0, size), "k")) << size;
  }
  // Replaces the first occurrence only. If the layout changes and `from` is no longer found, the
  // check names it before `replace` throws on the bad position.
  auto edited = [&](std::string_view from, std::string_view to) {
    std::string copy = entry;
    const std::size_t at = copy.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return copy.replace(at, from.size(), to);
  };
  // Each case spoils one thing and leaves the rest well formed. `1:Z3:src` has correct lengths, so
  // it can only be refused because `Z` is already in `env`; 2147483648 is one past the 32-bit
  // maximum.
  const std::string cases[] = {
      entry + "0;",
      edited("vortan-parsed-config 1", "vortan-parsed-config 0"),
      edited("4:test", "4:AAAA"),                // the names out of order
      edited("10:PYTHONPATH3:src", "1:Z3:src"),  // a name twice
      edited("1500;", "15x0;"),
      edited("2147483647;", "2147483648;"),  // beyond an exit code
      edited("4;-1;", "999999;-1;"),         // more codes than bytes
      edited("22:pytest", "99999999999:pytest"),
  };
  for (const std::string& damaged : cases) {
    EXPECT_FALSE(read_parsed_config(damaged, "k")) << damaged.substr(0, 80);
  }
}

TEST(ParsedConfigTest, KeyChangesWithEachThingItCovers) {
  using Kind = ConfigSource::Kind;
  const platform::FileStat file{
      .device = 1, .inode = 2, .size = 3, .mode = 0100644, .mtime_ns = 4, .ctime_ns = 5};
  const platform::FileStat program{
      .device = 1, .inode = 7, .size = 8, .mode = 0100755, .mtime_ns = 4, .ctime_ns = 5};
  auto key = [&](std::string_view text, Kind kind, std::string_view label,
                 const platform::FileStat& stat, const platform::FileStat* running = nullptr) {
    auto made = parsed_config_key(text, kind, label, stat, running ? *running : program);
    EXPECT_TRUE(made.has_value());
    return made ? *made : std::string();
  };
  const std::string base = key("[tasks]", Kind::Standalone, "/p/vortan.toml", file);
  // Without this, a key that differed on every call would pass all the inequalities below.
  EXPECT_EQ(base, key("[tasks]", Kind::Standalone, "/p/vortan.toml", file));
  // Works on a fresh copy of `file`, so each variant differs from the base in exactly one field.
  auto changed = [&](auto change) {
    platform::FileStat stat = file;
    change(stat);
    return key("[tasks]", Kind::Standalone, "/p/vortan.toml", stat);
  };
  // The first variant adds a space but keeps the stated size of 3, so only the digest of the
  // content can tell it apart.
  const std::string others[] = {
      key("[tasks] ", Kind::Standalone, "/p/vortan.toml", file),
      key("[tasks]", Kind::Pyproject, "/p/vortan.toml", file),
      key("[tasks]", Kind::Standalone, "/q/vortan.toml", file),
      changed([](platform::FileStat& s) { s.device = 9; }),
      changed([](platform::FileStat& s) { s.inode = 9; }),
      changed([](platform::FileStat& s) { s.size = 9; }),
      changed([](platform::FileStat& s) { s.mode = 0100600; }),
      changed([](platform::FileStat& s) { s.mtime_ns = 9; }),
      changed([](platform::FileStat& s) { s.ctime_ns = 9; }),
      // A rebuilt program: another file, or the same one rewritten.
      key("[tasks]", Kind::Standalone, "/p/vortan.toml", file, &file),
  };
  for (const std::string& other : others) {
    EXPECT_NE(other, base);
  }
}

}  // namespace
}  // namespace vortan
