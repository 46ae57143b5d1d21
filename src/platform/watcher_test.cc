#include "platform/watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "testing/temp_dir.h"

namespace vortan::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: the watcher thread may be slow on a loaded machine, and a test
// only waits this long when it is about to fail anyway.
constexpr auto k_patience = 10s;

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = Watcher::create(channel_);
    ASSERT_TRUE(created.has_value()) << created.error().message;
    watcher_ = std::move(created).value();
  }

  // Receives until an event of `kind` names `path`; every message seen on
  // the way is kept in `seen_`.
  bool wait_for(ChangeKind kind, const fs::path& path) {
    return wait_until([&](const WatchEvent& event) {
      return event.kind == kind &&
             std::find(event.paths.begin(), event.paths.end(), path) != event.paths.end();
    });
  }

  bool wait_until(const std::function<bool(const WatchEvent&)>& wanted) {
    auto deadline = std::chrono::steady_clock::now() + k_patience;
    while (std::chrono::steady_clock::now() < deadline) {
      auto message = channel_.receive_for(100ms);
      if (!message) {
        continue;
      }
      if (const auto* event = std::get_if<WatchEvent>(&*message)) {
        seen_.push_back(*event);
        if (wanted(*event)) {
          return true;
        }
      }
    }
    return false;
  }

  // Whether any event seen so far names `path`.
  bool seen(const fs::path& path) const {
    for (const auto& event : seen_) {
      if (std::find(event.paths.begin(), event.paths.end(), path) != event.paths.end()) {
        return true;
      }
    }
    return false;
  }

  testing::TempDir dir_;
  Channel<WatchMessage> channel_;
  std::unique_ptr<Watcher> watcher_;
  std::vector<WatchEvent> seen_;
};

TEST_F(WatcherTest, ReportsCreateModifyRenameAndRemoveWithAbsolutePaths) {
  fs::create_directories(dir_ / "src");
  ASSERT_TRUE(watcher_->add(dir_ / "src", Recursion::Recursive).has_value());

  dir_.write("src/app.py", "x = 1\n");
  EXPECT_TRUE(wait_for(ChangeKind::Create, dir_ / "src/app.py"));

  dir_.write("src/app.py", "x = 2\n");
  EXPECT_TRUE(wait_for(ChangeKind::Modify, dir_ / "src/app.py"));

  fs::rename(dir_ / "src/app.py", dir_ / "src/main.py");
  EXPECT_TRUE(wait_for(ChangeKind::Modify, dir_ / "src/main.py"));
  EXPECT_TRUE(seen(dir_ / "src/app.py"));

  fs::remove(dir_ / "src/main.py");
  EXPECT_TRUE(wait_for(ChangeKind::Remove, dir_ / "src/main.py"));
}

TEST_F(WatcherTest, RelativePathsAreReportedAbsolute) {
  fs::create_directories(dir_ / "src");
  fs::path previous = fs::current_path();
  fs::current_path(dir_.path());
  Status added = watcher_->add("./src/", Recursion::Recursive);
  fs::current_path(previous);
  ASSERT_TRUE(added.has_value());

  dir_.write("src/a.py", "");
  EXPECT_TRUE(wait_for(ChangeKind::Create, dir_ / "src/a.py"));
}

TEST_F(WatcherTest, NewDirectoriesAreWatchedAndTheirContentsReported) {
  fs::create_directories(dir_ / "src");
  ASSERT_TRUE(watcher_->add(dir_ / "src", Recursion::Recursive).has_value());

  // A directory created in place: a file written right after mkdir is seen
  // whether it lands before or after the new watch.
  fs::create_directories(dir_ / "src/pkg");
  dir_.write("src/pkg/first.py", "");
  EXPECT_TRUE(wait_for(ChangeKind::Create, dir_ / "src/pkg/first.py"));
  dir_.write("src/pkg/second.py", "");
  EXPECT_TRUE(wait_for(ChangeKind::Create, dir_ / "src/pkg/second.py"));

  // A tree moved in from elsewhere already holds files: they are reported
  // as created, and its subdirectories are watched too.
  dir_.write("outside/lib/deep/old.py", "");
  fs::rename(dir_ / "outside/lib", dir_ / "src/lib");
  EXPECT_TRUE(wait_for(ChangeKind::Create, dir_ / "src/lib/deep/old.py"));
  dir_.write("src/lib/deep/new.py", "");
  EXPECT_TRUE(wait_for(ChangeKind::Create, dir_ / "src/lib/deep/new.py"));
}

TEST_F(WatcherTest, DirectoryMovedAwayIsNoLongerReportedUnderItsOldName) {
  dir_.write("src/pkg/a.py", "");
  ASSERT_TRUE(watcher_->add(dir_ / "src", Recursion::Recursive).has_value());
  EXPECT_EQ(watcher_->watch_count(), 2u);

  fs::create_directories(dir_ / "elsewhere");
  fs::rename(dir_ / "src/pkg", dir_ / "elsewhere/pkg");
  // Notifications call a move away a modification; a backend that polls
  // sees the directory vanish. Either way its old name is reported.
  EXPECT_TRUE(wait_until([&](const WatchEvent& event) {
    return (event.kind == ChangeKind::Modify || event.kind == ChangeKind::Remove) &&
           std::find(event.paths.begin(), event.paths.end(), dir_ / "src/pkg") != event.paths.end();
  }));
  dir_.write("elsewhere/pkg/a.py", "changed");
  // Events arrive in order, so once the marker is seen a stray report
  // about the moved file would have been seen as well.
  dir_.write("src/marker", "");
  ASSERT_TRUE(wait_for(ChangeKind::Create, dir_ / "src/marker"));
  // The file may be reported gone from its old name, never changed there.
  for (const auto& event : seen_) {
    if (event.kind == ChangeKind::Modify || event.kind == ChangeKind::Create) {
      EXPECT_EQ(std::find(event.paths.begin(), event.paths.end(), dir_ / "src/pkg/a.py"),
                event.paths.end());
    }
  }
  EXPECT_EQ(watcher_->watch_count(), 1u);
}

TEST_F(WatcherTest, AddingAWatchedPathAgainAddsNothing) {
  dir_.write("src/pkg/a.py", "");
  dir_.write("vortan.toml", "");
  ASSERT_TRUE(watcher_->add(dir_ / "src", Recursion::Recursive).has_value());
  ASSERT_TRUE(watcher_->add(dir_ / "vortan.toml", Recursion::NonRecursive).has_value());
  const std::size_t count = watcher_->watch_count();

  for (const fs::path& again :
       {dir_ / "src", dir_.path() / "src/", dir_ / "src/./pkg/..", dir_ / "src/pkg"}) {
    SCOPED_TRACE(again.string());
    EXPECT_TRUE(watcher_->add(again, Recursion::Recursive).has_value());
  }
  EXPECT_TRUE(watcher_->add(dir_ / "vortan.toml", Recursion::NonRecursive).has_value());
  EXPECT_EQ(watcher_->watch_count(), count);

  dir_.write("src/pkg/a.py", "changed");
  ASSERT_TRUE(wait_for(ChangeKind::Modify, dir_ / "src/pkg/a.py"));
  EXPECT_EQ(seen_.back().paths, std::vector<fs::path>{dir_ / "src/pkg/a.py"});
}

TEST_F(WatcherTest, NonRecursiveWatchLeavesNewSubdirectoriesAlone) {
  fs::create_directories(dir_ / "top");
  ASSERT_TRUE(watcher_->add(dir_ / "top", Recursion::NonRecursive).has_value());

  fs::create_directories(dir_ / "top/sub");
  EXPECT_TRUE(wait_for(ChangeKind::Create, dir_ / "top/sub"));
  dir_.write("top/sub/a.py", "");
  dir_.write("top/marker", "");
  ASSERT_TRUE(wait_for(ChangeKind::Create, dir_ / "top/marker"));
  EXPECT_FALSE(seen(dir_ / "top/sub/a.py"));
  EXPECT_EQ(watcher_->watch_count(), 1u);
}

TEST_F(WatcherTest, WatchedFileStaysWatchedWhenReplacedThroughARename) {
  dir_.write("vortan.toml", "[tasks]\n");
  ASSERT_TRUE(watcher_->add(dir_ / "vortan.toml", Recursion::NonRecursive).has_value());

  dir_.write("vortan.toml", "[tasks]\n# edited in place\n");
  EXPECT_TRUE(wait_for(ChangeKind::Modify, dir_ / "vortan.toml"));

  // How many editors save: write a new file beside it and rename it over.
  dir_.write("vortan.toml.tmp", "[tasks]\n# saved by rename\n");
  fs::rename(dir_ / "vortan.toml.tmp", dir_ / "vortan.toml");
  EXPECT_TRUE(wait_for(ChangeKind::Remove, dir_ / "vortan.toml"));

  // The replacement is watched from now on.
  seen_.clear();
  dir_.write("vortan.toml", "[tasks]\n# edited again\n");
  EXPECT_TRUE(wait_until([&](const WatchEvent& event) {
    return event.kind == ChangeKind::Modify &&
           event.paths == std::vector<fs::path>{dir_ / "vortan.toml"};
  }));
  EXPECT_EQ(watcher_->watch_count(), 1u);
}

TEST_F(WatcherTest, MissingPathIsAnErrorNamingIt) {
  Status added = watcher_->add(dir_ / "absent", Recursion::Recursive);
  ASSERT_FALSE(added.has_value());
  EXPECT_NE(added.error().message.find((dir_ / "absent").string()), std::string::npos);
  EXPECT_EQ(watcher_->watch_count(), 0u);
}

}  // namespace
}  // namespace vortan::platform
