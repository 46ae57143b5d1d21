#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "testing/temp_dir.h"

namespace vortan::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A file in a project may be a link to a device, a named pipe or a huge
// file; reading it whole must neither block nor fill the memory.
TEST(ReadFile, RefusesWhatIsNoRegularFileAndWhatIsTooLarge) {
  TempDir dir({{"small.toml", "a = 1\n"}, {"big.txt", std::string(2000, 'x')}});
  fs::create_symlink("/dev/zero", dir.path() / "zero");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  fs::create_directory(dir.path() / "folder");

  EXPECT_EQ(*read_file(dir.path() / "small.toml"), "a = 1\n");
  struct Case {
    const char* name;
    const char* file;
    std::size_t limit;
    std::string want;
  };
  const std::string base = dir.path().string() + "/";
  const Case cases[] = {
      {"a device", "zero", k_config_file_limit, base + "zero is not a regular file"},
      {"a named pipe", "pipe", k_config_file_limit, base + "pipe is not a regular file"},
      {"past the limit", "big.txt", std::size_t{1} << 10, base + "big.txt is larger than 0 MiB"},
      {"a directory", "folder", k_config_file_limit, "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = read_file(dir.path() / c.file, c.limit);
    ASSERT_FALSE(text.has_value());
    EXPECT_NE(text.error().message.find(c.want), std::string::npos) << text.error().message;
  }
  EXPECT_EQ(read_file_prefix(dir.path() / "pipe", 65), "");
  EXPECT_EQ(read_file_prefix(dir.path() / "zero", 65), "");
  EXPECT_EQ(read_file_prefix(dir.path() / "small.toml", 3), "a =");
}

TEST(ReplaceFile, WritesWholeFilesAndLeavesNoTemporaryBehind) {
  TempDir dir(std::vector<std::pair<std::string, std::string>>{{"target", "old"}});
  ASSERT_TRUE(replace_file(dir.path() / "target", "new contents").has_value());
  EXPECT_EQ(dir.read("target"), "new contents");
  EXPECT_FALSE(replace_file(dir.path() / "missing-dir" / "target", "x").has_value());
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

// A file written in pieces replaces its target only on commit; one dropped
// before leaves the target and no temporary name behind.
TEST(FileReplacement, ReplacesOnlyOnCommitAndLeavesNothingBehind) {
  TempDir dir(std::vector<std::pair<std::string, std::string>>{{"target", "old"}});
  auto entries = [&] {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) {
      ++count;
    }
    return count;
  };
  {
    auto dropped = FileReplacement::begin(dir.path() / "target");
    ASSERT_TRUE(dropped.has_value());
    ASSERT_TRUE(dropped->write("never").has_value());
  }
  EXPECT_EQ(dir.read("target"), "old");
  EXPECT_EQ(entries(), 1u);
  auto replacement = FileReplacement::begin(dir.path() / "target");
  ASSERT_TRUE(replacement.has_value());
  ASSERT_TRUE(replacement->write("0123").has_value());
  ASSERT_TRUE(replacement->write("4567").has_value());
  ASSERT_TRUE(replacement->write_at(2, "ab").has_value());
  auto stat = replacement->commit();
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(dir.read("target"), "01ab4567");
  EXPECT_EQ(stat->inode, stat_path(dir.path() / "target")->inode);
  EXPECT_EQ(entries(), 1u);
}

// The index is mapped as it is read: a regular file only, within the limit,
// never through a link that is refused.
TEST(MappedFile, MapsRegularFilesOnly) {
  TempDir dir(
      std::vector<std::pair<std::string, std::string>>{{"data", "mapped bytes"}, {"empty", ""}});
  fs::create_symlink("data", dir.path() / "link");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(MappedFile::map(dir.path() / "data", 100)->bytes(), "mapped bytes");
  EXPECT_EQ(MappedFile::map(dir.path() / "empty", 100)->bytes(), "");
  EXPECT_EQ(MappedFile::map(dir.path() / "link", 100)->bytes(), "mapped bytes");
  EXPECT_FALSE(MappedFile::map(dir.path() / "link", 100, LastLink::Refuse).has_value());
  EXPECT_FALSE(MappedFile::map(dir.path() / "data", 5).has_value());
  EXPECT_FALSE(MappedFile::map(dir.path() / "pipe", 100).has_value());
  EXPECT_FALSE(MappedFile::map(dir.path(), 100).has_value());
  MappedFile moved = std::move(*MappedFile::map(dir.path() / "data", 100));
  EXPECT_EQ(moved.bytes(), "mapped bytes");
}

// Reading a file the walk examined: its bytes and its metadata after, which
// the caller compares; what reads past the size it had gives nothing.
TEST(ReadExaminedFile, GivesTheMetadataAfterTheRead) {
  TempDir dir(std::vector<std::pair<std::string, std::string>>{{"a", "abc"}});
  const FileStat examined = *stat_path(dir.path() / "a");
  std::vector<char> buffer(2);
  std::string read;
  auto sink = [&](std::string_view piece) { read += piece; };
  auto after = read_examined_file(dir.path(), "a", examined, buffer, sink);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, examined);
  EXPECT_EQ(read, "abc");
  FileStat smaller = examined;
  smaller.size = 2;
  EXPECT_FALSE(read_examined_file(dir.path(), "a", smaller, buffer, sink).has_value());
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  // A named pipe in the file's place: no wait, and metadata that differs.
  auto pipe = read_examined_file(dir.path(), "pipe", examined, buffer, sink);
  EXPECT_TRUE(!pipe || !(*pipe == examined));
  EXPECT_FALSE(read_examined_file(dir.path(), "missing", examined, buffer, sink).has_value());
}

// The read asks one byte past the size it expects, so its end shows at
// every length against the buffer: before it, at it, at a multiple of it.
// Through the directory kept open, too; a file that reads on past the size
// it says (one of /proc) gives nothing.
TEST(ReadExaminedFile, FindsTheEndAtEveryLength) {
  for (std::size_t length : {0, 1, 3, 4, 5, 8, 9}) {
    SCOPED_TRACE(length);
    const std::string content(length, 'x');
    TempDir dir(std::vector<std::pair<std::string, std::string>>{{"d/f", content}});
    const FileStat examined = *stat_path(dir.path() / "d/f");
    std::vector<char> buffer(4);
    std::string read;
    auto sink = [&](std::string_view piece) { read += piece; };
    ParentDirectory parents(dir.path());
    std::string name;
    const int fd = parents.open("d/f", name);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(name, "f");
    auto after = read_examined_file_at(fd, name, examined, buffer, sink);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(*after, examined);
    EXPECT_EQ(read, content);
    if (length > 0) {
      FileStat smaller = examined;
      smaller.size = length - 1;
      EXPECT_FALSE(read_examined_file_at(fd, name, smaller, buffer, sink).has_value());
    }
    FileStat larger = examined;
    larger.size = length + 1;
    auto short_read = read_examined_file(dir.path(), "d/f", larger, buffer, sink);
    EXPECT_TRUE(!short_read || !(*short_read == larger));
  }
  const FileStat proc = *stat_path("/proc/self/status");
  std::vector<char> buffer(4096);
  ASSERT_EQ(proc.size, 0U);
  EXPECT_FALSE(read_examined_file("/proc/self", "status", proc, buffer, [](std::string_view) {
               }).has_value());
}

// The directory of the file before is kept open for the next in it; another
// directory is opened afresh, a missing one gives -1.
TEST(ParentDirectory, KeepsTheDirectoryOfTheFileBefore) {
  TempDir dir(std::vector<std::pair<std::string, std::string>>{{"top", "1"}, {"a/b/c", "2"}});
  ParentDirectory parents(dir.path());
  std::string name;
  const int deep = parents.open("a/b/c", name);
  ASSERT_GE(deep, 0);
  EXPECT_EQ(name, "c");
  EXPECT_EQ(parents.open("a/b/other", name), deep);
  EXPECT_EQ(name, "other");
  const int top = parents.open("top", name);
  ASSERT_GE(top, 0);
  EXPECT_EQ(name, "top");
  EXPECT_EQ(stat_at(top, name)->size, 1U);
  EXPECT_EQ(parents.open("missing/x", name), -1);
  EXPECT_EQ(parents.open("missing/y", name), -1);
}

// A second name is given only to the very file that was written: not to one
// put in its place since, nor to a link standing there, and never leaving a
// temporary name behind.
TEST(ReplaceWithLink, LinksOnlyTheFileThatWasWritten) {
  struct Case {
    const char* name;
    void (*meddle)(const fs::path& written);
    bool linked;
  };
  const Case cases[] = {
      {"left alone", [](const fs::path&) {}, true},
      {"replaced since",
       [](const fs::path& written) { ASSERT_TRUE(replace_file(written, "other").has_value()); },
       false},
      {"removed since", [](const fs::path& written) { fs::remove(written); }, false},
      {"a link put in its place",
       [](const fs::path& written) {
         fs::rename(written, written.string() + ".moved");
         fs::create_symlink(written.string() + ".moved", written);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir(std::vector<std::pair<std::string, std::string>>{{"target", "old"}});
    auto stat = replace_file_and_stat(dir.path() / "written", "list");
    ASSERT_TRUE(stat.has_value());
    EXPECT_EQ(stat->inode, stat_path(dir.path() / "written")->inode);
    c.meddle(dir.path() / "written");
    EXPECT_EQ(replace_with_link(dir.path() / "written", *stat, dir.path() / "target"), c.linked);
    EXPECT_EQ(dir.read("target"), c.linked ? "list" : "old");
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp-")) << entry.path();
    }
  }
}

// A parent may leave standard output non-blocking; a slow reader must still
// receive every byte.
TEST(WriteAll, WaitsForANonBlockingPipeInsteadOfDroppingText) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
  const std::string text(std::size_t{1} << 20, 'v');  // far more than a pipe holds
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
      received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  EXPECT_TRUE(write_all(fds[1], text).has_value());
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(received.size(), text.size());
}

}  // namespace
}  // namespace vortan::platform

namespace vortan::platform {
namespace {

// A link in the place of a state file is neither read nor appended through
// when links are refused, and what it points at stays as it was.
TEST(LastLink, RefusedLinkIsNeitherReadNorWrittenThrough) {
  TempDir outside(std::vector<std::pair<std::string, std::string>>{{"notes", "mine\n"}});
  TempDir dir;
  fs::create_symlink(outside / "notes", dir / "state");
  EXPECT_FALSE(read_file(dir / "state", k_config_file_limit, LastLink::Refuse).has_value());
  EXPECT_EQ(read_file_prefix(dir / "state", 10, LastLink::Refuse), "");
  EXPECT_FALSE(append_to_file(dir / "state", "x", LastLink::Refuse).has_value());
  EXPECT_EQ(*read_file(dir / "state"), "mine\n");
  // An atomic replace puts a file in the link's place.
  ASSERT_TRUE(replace_file(dir / "state", "ours\n").has_value());
  EXPECT_FALSE(fs::is_symlink(dir / "state"));
  EXPECT_EQ(outside.read("notes"), "mine\n");
}

// Directories for vortan's state: a real one (made or found) passes; a
// link to one, or a file, is refused naming it, by each way in.
TEST(RealDirectory, LinkOrFileIsRefusedNamingIt) {
  TempDir outside;
  TempDir dir(std::vector<std::pair<std::string, std::string>>{{"real/", ""}, {"file", "x"}});
  fs::create_directory_symlink(outside.path(), dir / "link");
  struct Case {
    const char* name;
    bool passes;
    std::string message;
  };
  const Case cases[] = {
      {"real", true, ""},
      {"missing", true, ""},
      {"link", false, "link is a symbolic link; vortan keeps its state only in a real directory"},
      {"file", false, "file is not a directory; vortan keeps its state only in a real directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status checked = check_real_directory(dir / c.name);
    EXPECT_EQ(checked.has_value(), c.passes);
    Result<UniqueFd> opened = open_directory_below(dir.path(), std::string(c.name) + "/below");
    EXPECT_FALSE(opened.has_value());
    if (!c.passes) {
      EXPECT_NE(checked.error().message.find(c.message), std::string::npos);
      EXPECT_NE(opened.error().message.find(c.message), std::string::npos)
          << opened.error().message;
      EXPECT_FALSE(make_directory(dir / c.name).has_value());
    }
  }
  EXPECT_TRUE(open_directory_below(dir.path(), "real").has_value());
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

}  // namespace
}  // namespace vortan::platform
