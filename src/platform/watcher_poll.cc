// The portable backend of the watcher: it compares snapshots of the watched
// trees taken with stat() a few times a second. Systems without inotify build
// this file instead of watcher_inotify.cc; the interface is the same.
//
// What polling cannot tell apart is mapped onto the same kinds the inotify
// backend reports: a file that appears under a new name with the identity
// (device and inode) of one that vanished was renamed, and both names count
// as modified; a name whose file was replaced by another is reported removed
// and created; a file or directory that vanished without a trace is removed.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "platform/time_ns.h"
#include "platform/watch_path.h"
#include "platform/watcher.h"

namespace vortan::platform {

namespace fs = std::filesystem;

namespace {

// Short enough that an edit is noticed before anyone misses it, long enough
// that a large tree does not keep a core busy.
constexpr auto k_poll_interval = std::chrono::milliseconds(200);

struct Entry {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool directory = false;

  bool same_file(const Entry& other) const {
    return device == other.device && inode == other.inode;
  }
  bool same_content(const Entry& other) const {
    return size == other.size && mtime_ns == other.mtime_ns && ctime_ns == other.ctime_ns;
  }
};

using Snapshot = std::map<fs::path, Entry>;

// The entry at `path`, following a symbolic link only when `follow`; nothing
// when there is none. Errors other than absence are returned as errno.
std::optional<Entry> stat_entry(const fs::path& path, bool follow, int& failure) {
  struct stat info {};
  int rc = follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (rc != 0) {
    failure = (errno == ENOENT || errno == ENOTDIR) ? 0 : errno;
    return std::nullopt;
  }
  failure = 0;
  return Entry{.device = static_cast<std::uint64_t>(info.st_dev),
               .inode = static_cast<std::uint64_t>(info.st_ino),
               .size = static_cast<std::int64_t>(info.st_size),
               .mtime_ns = to_ns(info.st_mtim),
               .ctime_ns = to_ns(info.st_ctim),
               .directory = S_ISDIR(info.st_mode)};
}

}  // namespace

struct Watcher::Impl {
  explicit Impl(Channel<WatchMessage>& out) : channel(out) {}

  Channel<WatchMessage>& channel;
  std::thread thread;

  // Guards everything below; taken by `add`, `watch_count` and the polling
  // thread, never while sending to the channel.
  mutable std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::map<fs::path, Recursion> roots;  // the paths given to `add`
  Snapshot snapshot;
  // Directories below a root that could not be read, each reported once.
  std::set<fs::path> unreadable;

  // Adds `path` (and, for a directory, what the watch covers below it) to
  // `into`. Symbolic links below a root are not followed: they could lead out
  // of the tree or round in a cycle.
  void scan(const fs::path& root, Recursion recursion, Snapshot& into,
            std::vector<WatchMessage>& errors) {
    int failure = 0;
    auto top = stat_entry(root, true, failure);
    if (!top) {
      return;
    }
    into[root] = *top;
    if (!top->directory) {
      return;
    }
    std::vector<fs::path> pending{root};
    while (!pending.empty()) {
      fs::path directory = std::move(pending.back());
      pending.pop_back();
      std::error_code ec;
      fs::directory_iterator it(directory, ec);
      if (ec) {
        if (ec != std::errc::no_such_file_or_directory && unreadable.insert(directory).second) {
          errors.emplace_back(
              std::in_place_type<WatchError>,
              WatchError{"Cannot watch " + directory.string() + ": " + ec.message()});
        }
        continue;
      }
      for (fs::directory_iterator end; it != end; it.increment(ec)) {
        const fs::path child = it->path();
        auto entry = stat_entry(child, false, failure);
        if (!entry) {
          continue;
        }
        into[child] = *entry;
        if (entry->directory && recursion == Recursion::Recursive) {
          pending.push_back(child);
        }
      }
    }
  }

  Snapshot scan_all(std::vector<WatchMessage>& errors) {
    Snapshot next;
    for (const auto& [root, recursion] : roots) {
      scan(root, recursion, next, errors);
    }
    return next;
  }

  // The changes from `before` to `after`, in path order.
  static std::vector<WatchMessage> compare(const Snapshot& before, const Snapshot& after) {
    std::vector<WatchMessage> out;
    auto send = [&out](ChangeKind kind, std::vector<fs::path> paths) {
      out.emplace_back(std::in_place_type<WatchEvent>,
                       WatchEvent{.kind = kind, .paths = std::move(paths)});
    };
    std::vector<std::pair<fs::path, Entry>> vanished;
    for (const auto& [path, entry] : before) {
      auto now = after.find(path);
      if (now == after.end()) {
        vanished.emplace_back(path, entry);
      } else if (!now->second.same_file(entry)) {
        send(ChangeKind::Remove, {path});
        send(ChangeKind::Create, {path});
      } else if (!entry.directory && !now->second.same_content(entry)) {
        send(ChangeKind::Modify, {path});
      }
    }
    std::set<fs::path> renamed_from;
    for (const auto& [path, entry] : after) {
      if (before.contains(path)) {
        continue;
      }
      // A named reference: clang before 16 cannot capture a structured binding.
      const auto& appeared = entry;
      auto origin = std::find_if(vanished.begin(), vanished.end(), [&](const auto& gone) {
        return gone.second.same_file(appeared) && !renamed_from.contains(gone.first);
      });
      if (origin != vanished.end()) {
        renamed_from.insert(origin->first);
        send(ChangeKind::Modify, {origin->first, path});
      } else {
        send(ChangeKind::Create, {path});
      }
    }
    for (const auto& [path, entry] : vanished) {
      if (!renamed_from.contains(path)) {
        send(ChangeKind::Remove, {path});
      }
    }
    return out;
  }

  void run() {
    std::unique_lock lock(mutex);
    while (!wake.wait_for(lock, k_poll_interval, [this] { return stopping; })) {
      std::vector<WatchMessage> messages;
      Snapshot next = scan_all(messages);
      for (auto& change : compare(snapshot, next)) {
        messages.push_back(std::move(change));
      }
      snapshot = std::move(next);
      lock.unlock();
      for (auto& message : messages) {
        channel.send(std::move(message));
      }
      lock.lock();
    }
  }
};

Result<std::unique_ptr<Watcher>> Watcher::create(Channel<WatchMessage>& channel) {
  auto impl = std::make_unique<Impl>(channel);
  try {
    impl->thread = std::thread([raw = impl.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    return wrap(os_error(e.code().value()),
                std::string("Failed to start the file watcher: ") + e.what());
  }
  return std::unique_ptr<Watcher>(new Watcher(std::move(impl)));
}

Watcher::Watcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Watcher::~Watcher() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  if (impl_->thread.joinable()) {
    impl_->thread.join();
  }
}

Status Watcher::add(const fs::path& path, Recursion recursion) {
  const fs::path clean = clean_watch_path(path);
  int failure = 0;
  if (!stat_entry(clean, true, failure)) {
    int errnum = failure != 0 ? failure : ENOENT;
    return wrap(os_error(errnum),
                "Failed to watch " + clean.string() + ": " + os_error_text(errnum));
  }
  std::vector<WatchMessage> errors;
  {
    std::lock_guard lock(impl_->mutex);
    auto [root, inserted] = impl_->roots.try_emplace(clean, recursion);
    if (!inserted && recursion == Recursion::Recursive) {
      root->second = Recursion::Recursive;
    }
    // What the new watch covers joins the snapshot now, so that only changes
    // made after `add` returns are reported.
    Snapshot covered;
    impl_->scan(clean, root->second, covered, errors);
    for (auto& [name, entry] : covered) {
      impl_->snapshot.insert_or_assign(name, entry);
    }
  }
  for (auto& message : errors) {
    impl_->channel.send(std::move(message));
  }
  return ok();
}

std::size_t Watcher::watch_count() const {
  std::lock_guard lock(impl_->mutex);
  // As with a notification watch per directory: each watched directory, and
  // each watched path given to `add` that is not a directory.
  std::size_t count = 0;
  for (const auto& [path, entry] : impl_->snapshot) {
    auto root = impl_->roots.find(path);
    bool is_root = root != impl_->roots.end();
    if (entry.directory) {
      bool below_non_recursive = !is_root && impl_->roots.contains(path.parent_path()) &&
                                 impl_->roots.at(path.parent_path()) == Recursion::NonRecursive;
      count += below_non_recursive ? 0 : 1;
    } else if (is_root) {
      ++count;
    }
  }
  return count;
}

}  // namespace vortan::platform
