#include "runner/child_registry.h"

#include <algorithm>

#include "platform/process.h"

namespace vortan {

void close_pipes(ChildHandle& handle) {
  platform::close_fd(handle.stdin_fd);
  platform::close_fd(handle.stdout_fd);
  platform::close_fd(handle.stderr_fd);
}

ChildRegistry::ChildRegistry(Waiter waiter) : waiter_(std::move(waiter)) {}

ChildRegistry& ChildRegistry::process_registry() {
  // Never destroyed: executors may still poll while the process exits.
  static auto* registry = new ChildRegistry([](pid_t pid) { return platform::try_wait(pid); });
  return *registry;
}

bool ChildRegistry::append(const ChildHandle& handle) {
  std::lock_guard lock(mutex_);
  if (shut_down_) {
    return false;
  }
  entries_.push_back(handle);
  return true;
}

bool ChildRegistry::begin_spawn() {
  std::lock_guard lock(mutex_);
  if (shut_down_) {
    return false;
  }
  ++spawns_in_flight_;
  return true;
}

void ChildRegistry::finish_spawn(const ChildHandle* handle) {
  {
    std::lock_guard lock(mutex_);
    if (handle != nullptr) {
      entries_.push_back(*handle);
    }
    --spawns_in_flight_;
  }
  spawns_done_.notify_all();
}

bool ChildRegistry::wait_for_spawns(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  return spawns_done_.wait_for(lock, bound, [this] { return spawns_in_flight_ == 0; });
}

Result<ChildPoll> ChildRegistry::poll(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  auto entry = std::find_if(entries_.begin(), entries_.end(),
                            [pid](const ChildHandle& h) { return h.pid == pid; });
  if (entry == entries_.end()) {
    return ChildPoll{.state = ChildPoll::State::Gone, .handle = {}};
  }
  if (!entry->wait_status) {
    auto waited = waiter_(static_cast<pid_t>(pid));
    if (!waited) {
      close_pipes(*entry);
      entries_.erase(entry);
      return std::move(waited).error();
    }
    if (!waited->has_value()) {
      return ChildPoll{.state = ChildPoll::State::Running, .handle = {}};
    }
    entry->wait_status = **waited;
  }
  ChildPoll result{.state = ChildPoll::State::Exited, .handle = *entry};
  entries_.erase(entry);
  return result;
}

std::vector<ChildHandle> ChildRegistry::drain() {
  std::lock_guard lock(mutex_);
  return std::exchange(entries_, {});
}

std::vector<ChildHandle> ChildRegistry::shut_down() {
  std::lock_guard lock(mutex_);
  shut_down_ = true;
  return std::exchange(entries_, {});
}

size_t ChildRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace vortan
