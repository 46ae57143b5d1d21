// The Linux backend of the watcher, on inotify. Another operating system
// replaces this file only; the interface in watcher.h names no inotify types.
#include "platform/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/unique_fd.h"
#include "platform/watch_path.h"

namespace vortan::platform {

namespace fs = std::filesystem;

namespace {

// Reads (IN_ACCESS, IN_OPEN, IN_CLOSE_NOWRITE) are left out on purpose: the
// fingerprinting of a run reads every input, and those reads must not look
// like changes.
constexpr std::uint32_t k_event_mask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                       IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF |
                                       IN_MOVE_SELF;

ChangeKind classify(std::uint32_t mask) {
  if (mask & IN_CREATE) {
    return ChangeKind::Create;
  }
  if (mask & (IN_DELETE | IN_DELETE_SELF)) {
    return ChangeKind::Remove;
  }
  if (mask &
      (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF)) {
    return ChangeKind::Modify;
  }
  return ChangeKind::Other;
}

bool is_at_or_below(const fs::path& path, const fs::path& base) {
  auto mismatch = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
  return mismatch.first == base.end();
}

std::string failure_reason(int errnum) {
  if (errnum == ENOSPC) {
    return "the system's limit of inotify watches was reached (raise fs.inotify.max_user_watches)";
  }
  return os_error_text(errnum);
}

}  // namespace

struct Watcher::Impl {
  struct Watch {
    std::vector<fs::path> paths;  // every name this file or directory was added under
    bool recursive = false;
  };

  // What one call adding a tree of watches collects while the lock is held;
  // the messages are sent after it is released.
  struct Batch {
    std::vector<WatchMessage> messages;
    bool limit_reported = false;

    // Built in place: moving a temporary variant in trips a false
    // maybe-uninitialized warning in g++ 12.
    void change(ChangeKind kind, std::vector<fs::path> paths) {
      messages.emplace_back(std::in_place_type<WatchEvent>,
                            WatchEvent{.kind = kind, .paths = std::move(paths)});
    }
    void error(std::string message) {
      messages.emplace_back(std::in_place_type<WatchError>,
                            WatchError{.message = std::move(message)});
    }
    void cannot_watch(const fs::path& path, int errnum) {
      error("Cannot watch " + path.string() + ": " + failure_reason(errnum));
    }
  };

  Impl(Channel<WatchMessage>& out, UniqueFd inotify, UniqueFd wake)
      : channel(out),
        inotify_owner(std::move(inotify)),
        wake_owner(std::move(wake)),
        inotify_fd(inotify_owner.get()),
        wake_fd(wake_owner.get()) {}

  Channel<WatchMessage>& channel;
  const UniqueFd inotify_owner;
  const UniqueFd wake_owner;
  const int inotify_fd;
  const int wake_fd;
  std::thread thread;

  // Guards the three maps; taken by `add` and by the watcher thread, never
  // while sending to the channel.
  mutable std::mutex mutex;
  std::map<int, Watch> by_descriptor;
  std::map<fs::path, int> by_path;
  std::map<fs::path, Recursion> roots;  // the paths given to `add`

  void send_all(std::vector<WatchMessage>& messages) {
    for (auto& message : messages) {
      channel.send(std::move(message));
    }
    messages.clear();
  }

  // Adds one watch; 0 or the errno of the failure.
  int add_one(const fs::path& path, bool recursive, bool follow) {
    std::uint32_t mask = k_event_mask;
    if (!follow) {
      mask |= IN_DONT_FOLLOW;
    }
    int wd = ::inotify_add_watch(inotify_fd, path.c_str(), mask);
    if (wd < 0) {
      return errno;
    }
    auto known = by_path.find(path);
    if (known != by_path.end() && known->second != wd) {
      // The path now names another file (the old one was replaced and its
      // removal notice is still on its way).
      drop_name(known->second, path);
    }
    by_path[path] = wd;
    Watch& watch = by_descriptor[wd];
    if (std::find(watch.paths.begin(), watch.paths.end(), path) == watch.paths.end()) {
      watch.paths.push_back(path);
    }
    watch.recursive = watch.recursive || recursive;
    return 0;
  }

  // Watches `path` and, when `recursive`, every directory below it, adding
  // each directory's watch before listing it so nothing created meanwhile is
  // missed. With `report_contents`, everything found below is reported as
  // created: it appeared together with a new directory.
  int add_tree(const fs::path& path, bool recursive, bool follow, bool report_contents,
               Batch& batch) {
    auto known = by_path.find(path);
    bool already =
        known != by_path.end() && (!recursive || by_descriptor.at(known->second).recursive);
    if (!already) {
      if (int failure = add_one(path, recursive, follow)) {
        return failure;
      }
    }
    if (!recursive) {
      return 0;
    }
    std::error_code ec;
    if (!fs::is_directory(path, ec)) {
      return 0;
    }
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path child = it->path();
      if (report_contents) {
        batch.change(ChangeKind::Create, {child});
      }
      std::error_code type_ec;
      // Symbolic links below a watched directory are not followed: they
      // could lead out of the tree or round in a cycle.
      if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) {
        continue;
      }
      int failure = add_tree(child, true, false, report_contents, batch);
      if (failure == ENOENT || failure == ENOTDIR) {
        continue;  // gone again before it could be watched
      }
      if (failure == ENOSPC) {
        if (!batch.limit_reported) {
          batch.limit_reported = true;
          batch.cannot_watch(child, failure);
        }
        return 0;
      }
      if (failure != 0) {
        batch.cannot_watch(child, failure);
      }
    }
    return 0;
  }

  // Stops using `name` for the watch `wd`; the watch itself goes when no
  // name is left.
  void drop_name(int wd, const fs::path& name) {
    auto it = by_descriptor.find(wd);
    if (it == by_descriptor.end()) {
      return;
    }
    std::erase(it->second.paths, name);
    if (it->second.paths.empty()) {
      ::inotify_rm_watch(inotify_fd, wd);
      by_descriptor.erase(it);
    }
  }

  // Forgets every watched path at or below `base`, as when a directory was
  // moved away and its watches would report under a name it no longer has.
  void forget_below(const fs::path& base) {
    for (auto it = by_path.begin(); it != by_path.end();) {
      if (is_at_or_below(it->first, base)) {
        int wd = it->second;
        fs::path name = it->first;
        it = by_path.erase(it);
        drop_name(wd, name);
      } else {
        ++it;
      }
    }
  }

  // A path given to `add` that lost its watch (deleted, replaced, moved) is
  // watched again when something exists under its name, so a configuration
  // file saved through a rename keeps being watched.
  void rearm(const std::vector<fs::path>& names, Batch& batch) {
    for (const fs::path& name : names) {
      auto root = roots.find(name);
      std::error_code ec;
      if (root == roots.end() || !fs::exists(name, ec)) {
        continue;
      }
      int failure = add_tree(name, root->second == Recursion::Recursive, true, false, batch);
      if (failure != 0 && failure != ENOENT) {
        batch.cannot_watch(name, failure);
      }
    }
  }

  void handle(const inotify_event& event, Batch& batch) {
    if (event.mask & IN_Q_OVERFLOW) {
      // Changes were lost, directories created meanwhile among them: walk
      // every path given to `add` again and let the reader assume the worst.
      for (const auto& [root, recursion] : roots) {
        std::error_code ec;
        if (fs::exists(root, ec)) {
          (void)add_tree(root, recursion == Recursion::Recursive, true, false, batch);
        }
      }
      batch.change(ChangeKind::Overflow, {});
      return;
    }
    auto found = by_descriptor.find(event.wd);
    if (found == by_descriptor.end()) {
      return;  // a watch already forgotten
    }
    const Watch watch = found->second;
    if (event.mask & IN_IGNORED) {
      for (const fs::path& name : watch.paths) {
        by_path.erase(name);
      }
      by_descriptor.erase(found);
      rearm(watch.paths, batch);
      return;
    }
    std::string_view name = event.len > 0 ? std::string_view(event.name) : std::string_view();
    const ChangeKind kind = classify(event.mask);
    std::vector<fs::path> paths;
    for (const fs::path& base : watch.paths) {
      paths.push_back(name.empty() ? base : base / name);
    }
    if (kind != ChangeKind::Other) {
      batch.change(kind, paths);
    }
    if (!name.empty() && (event.mask & (IN_CREATE | IN_MOVED_TO))) {
      // A path given to `add` that comes back (`rm -rf gen && mkdir gen`, a
      // branch switch) is watched again.
      std::vector<fs::path> returned;
      for (const fs::path& path : paths) {
        if (roots.contains(path) && !by_path.contains(path)) {
          returned.push_back(path);
        }
      }
      rearm(returned, batch);
    }
    if (!name.empty() && (event.mask & IN_ISDIR)) {
      for (const fs::path& path : paths) {
        if (event.mask & IN_MOVED_FROM) {
          forget_below(path);
        }
        if (watch.recursive && (event.mask & (IN_CREATE | IN_MOVED_TO))) {
          int failure = add_tree(path, true, false, true, batch);
          if (failure != 0 && failure != ENOENT && failure != ENOTDIR) {
            batch.cannot_watch(path, failure);
          }
        }
      }
    }
    if (name.empty() && (event.mask & IN_MOVE_SELF)) {
      // A watched path given to `add` was renamed: its watches would follow
      // it to the new name. Names below it are handled by their parent's
      // IN_MOVED_FROM instead.
      std::vector<fs::path> moved_roots;
      for (const fs::path& path : watch.paths) {
        if (roots.contains(path)) {
          moved_roots.push_back(path);
          forget_below(path);
        }
      }
      rearm(moved_roots, batch);
    }
  }

  void run() {
    alignas(inotify_event) char buffer[64 * 1024];
    pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    while (true) {
      if (retry_on_interrupt([&] { return ::poll(fds, 2, -1); }) < 0) {
        channel.send(WatchError{"The file watcher stopped: " + os_error_text(errno)});
        return;
      }
      if (fds[1].revents != 0) {
        return;
      }
      if (fds[0].revents == 0) {
        continue;
      }
      ssize_t length =
          retry_on_interrupt([&] { return ::read(inotify_fd, buffer, sizeof buffer); });
      if (length < 0) {
        if (errno == EAGAIN) {
          continue;
        }
        channel.send(WatchError{"The file watcher stopped: " + os_error_text(errno)});
        return;
      }
      Batch batch;
      {
        std::lock_guard lock(mutex);
        for (ssize_t offset = 0; offset < length;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
          handle(*event, batch);
          offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
      send_all(batch.messages);
    }
  }
};

Result<std::unique_ptr<Watcher>> Watcher::create(Channel<WatchMessage>& channel) {
  UniqueFd inotify_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify_fd.valid()) {
    return wrap(os_error(errno), "Failed to start the file watcher: " + os_error_text(errno));
  }
  UniqueFd wake_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_fd.valid()) {
    return wrap(os_error(errno), "Failed to start the file watcher: " + os_error_text(errno));
  }
  auto impl = std::make_unique<Impl>(channel, std::move(inotify_fd), std::move(wake_fd));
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
  std::uint64_t one = 1;
  // The eventfd counter cannot overflow from one write, so this never blocks
  // or fails in practice; poll() in the thread then returns at once.
  [[maybe_unused]] ssize_t written = ::write(impl_->wake_fd, &one, sizeof one);
  if (impl_->thread.joinable()) {
    impl_->thread.join();
  }
}

Status Watcher::add(const fs::path& path, Recursion recursion) {
  const fs::path clean = clean_watch_path(path);
  Impl::Batch batch;
  int failure = 0;
  {
    std::lock_guard lock(impl_->mutex);
    auto [root, inserted] = impl_->roots.try_emplace(clean, recursion);
    if (recursion == Recursion::Recursive) {
      root->second = Recursion::Recursive;
    }
    failure = impl_->add_tree(clean, recursion == Recursion::Recursive, true, false, batch);
    if (failure != 0 && !impl_->by_path.contains(clean)) {
      impl_->roots.erase(clean);
    }
  }
  impl_->send_all(batch.messages);
  if (failure != 0) {
    return wrap(os_error(failure),
                "Failed to watch " + clean.string() + ": " + failure_reason(failure));
  }
  return ok();
}

std::size_t Watcher::watch_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->by_descriptor.size();
}

}  // namespace vortan::platform
