#include "config/load.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/parsed_config.h"
#include "testing/temp_dir.h"
#include "testing/unprivileged_files.h"

namespace vortan {
namespace {

using ::testing::HasSubstr;
using Kind = ConfigSource::Kind;

// A project file and a user file side by side; the user file is handed to the
// loader directly, so the developer's real per-user file never plays a part.
class LoadConfigTest : public ::testing::Test {
 protected:
  // Both names are relative to `dir_`. Passing `std::nullopt` for `user_file` means that no
  // per-user file is configured, which differs from the default path naming a file that does not
  // exist.
  Result<Config> load(Kind kind, const std::string& file,
                      std::optional<std::string> user_file = "user/vortan.toml") {
    std::optional<std::filesystem::path> user;
    if (user_file) {
      user = dir_ / *user_file;
    }
    return load_config_with_user_file(ConfigSource{kind, dir_ / file}, user);
  }
  // GoogleTest builds a new fixture for each test, so every test starts with its own directory
  // object.
  testing::TempDir dir_;
};

TEST_F(LoadConfigTest, ProjectTasksReplaceUserTasksWholeAndProjectVarsWin) {
  dir_.write("user/vortan.toml", R"(
[vars]
A = "user"
U = "only-user"
[tasks.lint]
cmd = "user lint"
tags = ["user"]
ignore_errors = true
[tasks.personal]
cmd = "echo mine"
)");
  dir_.write("vortan.toml", R"(
[vars]
A = "project"
[tasks.lint]
cmd = "ruff"
)");
  auto config = load(Kind::Standalone, "vortan.toml");
  ASSERT_TRUE(config.has_value()) << config.error().message;
  EXPECT_EQ(config->vars,
            (std::map<std::string, std::string>{{"A", "project"}, {"U", "only-user"}}));
  const TaskConfig& lint = config->tasks.at("lint");
  EXPECT_EQ(lint.cmd, "ruff");
  // Tags and the error flag fall back to their defaults: the user's `lint` is replaced as a whole,
  // not filled in field by field.
  EXPECT_TRUE(lint.tags.empty());
  EXPECT_FALSE(lint.ignore_errors);
  EXPECT_EQ(config->tasks.at("personal").cmd, "echo mine");
}

TEST_F(LoadConfigTest, BrokenOrIncompleteUserFilesContributeNothing) {
  dir_.write("vortan.toml", "[tasks.a]\ncmd = \"a\"\n");
  struct Case {
    const char* name;
    std::string user_text;
  };
  // The first text is well-formed TOML but has no `tasks`, so it could count only for cache
  // settings and its variable is dropped. The others are faulty, and their tasks and variables go
  // with them.
  const Case cases[] = {
      {"vars but no tasks", "[vars]\nA = \"1\"\n"},
      {"syntax error", "[tasks.b\ncmd = \"b\"\n"},
      {"schema error", "[tasks.b]\n[vars]\nA = \"1\"\n"},
      {"invalid UTF-8", "[tasks.b]\ncmd = \"\xfe\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.write("user/vortan.toml", c.user_text);
    auto config = load(Kind::Standalone, "vortan.toml");
    ASSERT_TRUE(config.has_value()) << config.error().message;
    EXPECT_EQ(config->tasks.size(), 1U);
    EXPECT_TRUE(config->vars.empty());
  }
  // Missing, a named pipe (which must not block), a directory, or no user
  // file at all.
  std::filesystem::remove(dir_ / "user/vortan.toml");
  EXPECT_TRUE(load(Kind::Standalone, "vortan.toml").has_value());
  // Opening a pipe for reading normally waits for a writer, and none exists here, so a plain open
  // would hang the test. The name has to be free first, since `mkfifo` fails on an existing path.
  ASSERT_EQ(::mkfifo((dir_ / "user/vortan.toml").c_str(), 0600), 0);
  EXPECT_TRUE(load(Kind::Standalone, "vortan.toml").has_value());
  std::filesystem::remove(dir_ / "user/vortan.toml");
  std::filesystem::create_directories(dir_ / "user/vortan.toml");
  EXPECT_TRUE(load(Kind::Standalone, "vortan.toml").has_value());
  EXPECT_TRUE(load(Kind::Standalone, "vortan.toml", std::nullopt).has_value());
}

// The project's and the user file's [cache] tables are kept apart (which one
// decides is the remote settings' business); a user file holding only a
// [cache] table still counts for it.
TEST_F(LoadConfigTest, UserAndProjectCacheTablesStayApart) {
  dir_.write("vortan.toml", "[cache]\nmode = \"read-write\"\n[tasks.a]\ncmd = \"a\"\n");
  for (const char* user : {"[cache]\nremote = \"http://mine\"\nmode = \"read\"\n",
                           "[cache]\nremote = \"http://mine\"\nmode = \"read\"\n[tasks]\n"}) {
    SCOPED_TRACE(user);
    dir_.write("user/vortan.toml", user);
    auto config = load(Kind::Standalone, "vortan.toml");
    ASSERT_TRUE(config.has_value()) << config.error().message;
    EXPECT_EQ(config->cache, (CacheConfig{.remote = std::nullopt, .mode = "read-write"}));
    EXPECT_EQ(config->user_cache, (CacheConfig{.remote = "http://mine", .mode = "read"}));
    EXPECT_EQ(config->tasks.size(), 1U);
  }
}

// `[cache] python_env` is the default of every task that does not say, the
// project's table winning over the user's; a task's own key wins over both.
TEST_F(LoadConfigTest, CachePythonEnvIsTheDefaultOfEveryTask) {
  struct Case {
    const char* name;
    std::string project_cache;
    std::string user;
    std::optional<bool> want_plain;  // the task without a key of its own
  };
  const Case cases[] = {
      {"nothing said", "", "", std::nullopt},
      {"project opts out", "[cache]\npython_env = false\n", "", false},
      {"user opts out", "", "[cache]\npython_env = false\n", false},
      {"project wins over user", "[cache]\npython_env = true\n", "[cache]\npython_env = false\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.write("vortan.toml", c.project_cache +
                                  "[tasks.plain]\ncmd = \"a\"\n"
                                  "[tasks.keyed]\ncmd = \"b\"\npython_env = true\n"
                                  "[tasks.image]\ncmd = \"c\"\npython_env = false\n");
    dir_.write("user/vortan.toml", c.user);
    auto config = load(Kind::Standalone, "vortan.toml");
    ASSERT_TRUE(config.has_value()) << config.error().message;
    EXPECT_EQ(config->tasks.at("plain").python_env, c.want_plain);
    EXPECT_EQ(keys_python_env(config->tasks.at("plain")), c.want_plain.value_or(true));
    EXPECT_TRUE(keys_python_env(config->tasks.at("keyed")));
    EXPECT_FALSE(keys_python_env(config->tasks.at("image")));
  }
}

TEST_F(LoadConfigTest, ProjectFileFaultsEndTheLoad) {
  dir_.write("user/vortan.toml", "[tasks.u]\ncmd = \"u\"\n");
  dir_.write("bad-utf8/vortan.toml", "[tasks.a]\ncmd = \"\xc3\x28\"\n");
  dir_.write("nosection/pyproject.toml", "[project]\nname = \"x\"\n");
  std::filesystem::create_directories(dir_ / "dir/pyproject.toml");
  struct Case {
    const char* name;
    Kind kind;
    std::string file;
    std::string want;
  };
  const Case cases[] = {
      {"missing file", Kind::Standalone, "none/vortan.toml",
       "No such file or directory (os error 2)"},
      {"a directory", Kind::Pyproject, "dir/pyproject.toml", "Is a directory (os error 21)"},
      {"not UTF-8", Kind::Standalone, "bad-utf8/vortan.toml", "stream did not contain valid UTF-8"},
      {"no [tool.vortan]", Kind::Pyproject, "nosection/pyproject.toml",
       "Missing [tool.vortan] section in pyproject.toml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = load(c.kind, c.file);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message, c.want);
  }
}

TEST_F(LoadConfigTest, SchemaErrorsNameTheProjectFile) {
  dir_.write("vortan.toml", "[tasks.lint]\ndescription = \"x\"\n");
  auto config = load(Kind::Standalone, "vortan.toml");
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().message,
            "missing field `cmd` for key `tasks.lint` at line 1 column 1 in " +
                (dir_ / "vortan.toml").string());
}

TEST_F(LoadConfigTest, UnreadableProjectFileGivesTheOsError) {
  dir_.write("vortan.toml", "[tasks]\n");
  std::filesystem::permissions(dir_ / "vortan.toml", std::filesystem::perms::none);
  testing::UnprivilegedFiles as_user(dir_.path());
  auto config = load(Kind::Standalone, "vortan.toml");
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().message, "Permission denied (os error 13)");
}

// A project file large enough to be kept parsed, each task running `cmd`;
// `tail` goes at the end.
std::string large_file(const std::string& cmd, const std::string& tail = "") {
  std::string text;
  for (int i = 0; text.size() < k_parsed_config_threshold; ++i) {
    text += "[tasks.t" + std::to_string(i) + "]\ncmd = \"" + cmd + "\"\n";
  }
  return text + tail;
}

// `relative` replaced by a new file holding `contents`, as an editor saves.
void save_as_new_file(const testing::TempDir& dir, const std::string& relative,
                      const std::string& contents) {
  dir.write(relative + ".new", contents);
  std::filesystem::rename(dir / (relative + ".new"), dir / relative);
}

TEST_F(LoadConfigTest, LargeProjectFileIsReadFromItsEntryOnlyWhileItIsTheSameFile) {
  dir_.write("vortan.toml", large_file("echo one"));
  // A project without its state directory is left as it is.
  ASSERT_TRUE(load(Kind::Standalone, "vortan.toml").has_value());
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".vortan"));

  std::filesystem::create_directory(dir_ / ".vortan");
  auto first = load(Kind::Standalone, "vortan.toml");
  ASSERT_TRUE(first.has_value()) << first.error().message;
  const std::string entry = dir_.read(".vortan/config");
  ASSERT_FALSE(entry.empty());
  auto again = load(Kind::Standalone, "vortan.toml");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->tasks, first->tasks);

  // The entry is what the next load takes: one whose commands say otherwise
  // under the same key shows through.
  std::string forged = entry;
  for (std::size_t at = 0; (at = forged.find("8:echo one", at)) != std::string::npos;) {
    forged.replace(at, 10, "8:echo two");
  }
  dir_.write(".vortan/config", forged);
  auto served = load(Kind::Standalone, "vortan.toml");
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->tasks.at("t0").cmd, "echo two");

  // The same content in another file is parsed again, and so is an edit.
  save_as_new_file(dir_, "vortan.toml", large_file("echo one"));
  auto same_text = load(Kind::Standalone, "vortan.toml");
  ASSERT_TRUE(same_text.has_value());
  EXPECT_EQ(same_text->tasks.at("t0").cmd, "echo one");
  EXPECT_EQ(same_text->tasks, first->tasks);
  save_as_new_file(dir_, "vortan.toml", large_file("echo three"));
  auto edited = load(Kind::Standalone, "vortan.toml");
  ASSERT_TRUE(edited.has_value());
  EXPECT_EQ(edited->tasks.at("t0").cmd, "echo three");
}

TEST_F(LoadConfigTest, LargeProjectFilesWithFaultsOrSecretsLeaveNoEntry) {
  std::filesystem::create_directory(dir_ / ".vortan");
  dir_.write("vortan.toml", large_file("true", "[tasks.last]\ndescription = \"x\"\n"));
  for (int round = 0; round < 2; ++round) {
    auto config = load(Kind::Standalone, "vortan.toml");
    ASSERT_FALSE(config.has_value());
    EXPECT_THAT(config.error().message, HasSubstr("missing field `cmd` for key `tasks.last`"));
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".vortan/config"));

  dir_.write("vortan.toml",
             large_file("true", "[cache]\nremote = \"http://user:hunter2@127.0.0.1:9/\"\n"));
  auto config = load(Kind::Standalone, "vortan.toml");
  ASSERT_TRUE(config.has_value()) << config.error().message;
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".vortan/config"));
}

}  // namespace
}  // namespace vortan
