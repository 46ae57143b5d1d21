/*
 * Keeps one mutex-guarded list of children shared by the executors and the interrupt thread. An
 * executor brackets its spawn with begin_spawn and finish_spawn, then polls the pid until the
 * entry leaves the list. Cancelling and single stops only mark entries and send SIGTERM; entries
 * leave through poll, drain or shut_down, and a later poll of such a pid reports Gone.
 */
#include "runner/child_registry.h"

#include <algorithm>

#include "platform/process.h"

namespace vortan {

void close_pipes(ChildHandle& handle) {
  platform::close_fd(handle.stdin_fd);
  platform::close_fd(handle.stdout_fd);
  platform::close_fd(handle.stderr_fd);
}

namespace {

// Marks `handle` stopped for `reason` and sends it SIGTERM, once.
void stop_one(ChildHandle& handle, StopReason reason) {
  // A known wait status means the process was reaped, so its pid may already name another one and
  // must not be signalled. The first reason wins: a child that timed out and is then cancelled
  // stays TimedOut.
  if (handle.stop || handle.wait_status) {
    return;
  }
  handle.stop = reason;
  platform::send_stop_signal(static_cast<pid_t>(handle.pid), handle.own_group,
                             platform::StopSignal::Terminate);
}

}  // namespace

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
      // Catches a child whose spawn was under way when cancel_all walked the list. After shut_down
      // the entry is only stored, for the next drain to collect.
      if (cancelling_ && !shut_down_) {
        stop_one(entries_.back(), StopReason::Cancelled);
      }
    }
    --spawns_in_flight_;
  }
  spawns_done_.notify_all();
}

bool ChildRegistry::wait_for_spawns(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  // The predicate is checked under the mutex, so spurious wake-ups do no harm. False means the
  // bound passed with a spawn still in flight.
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
    // Waiting under the mutex keeps request_stop and cancel_all from signalling the pid between
    // its reaping and the update of its entry.
    auto waited = waiter_(static_cast<pid_t>(pid));
    if (!waited) {
      close_pipes(*entry);
      entries_.erase(entry);
      return std::move(waited).error();
    }
    if (!waited->has_value()) {
      return ChildPoll{.state = ChildPoll::State::Running, .handle = *entry};
    }
    entry->wait_status = **waited;
  }
  // Copied first, because erasing invalidates the iterator.
  ChildPoll result{.state = ChildPoll::State::Exited, .handle = *entry};
  entries_.erase(entry);
  return result;
}

std::vector<ChildHandle> ChildRegistry::drain() {
  std::lock_guard lock(mutex_);
  return std::exchange(entries_, {});
}

void ChildRegistry::cancel_all() {
  std::lock_guard lock(mutex_);
  if (shut_down_) {
    return;
  }
  // Set in the same critical section as the loop, so a child is either in the list now or meets
  // the flag in finish_spawn.
  cancelling_ = true;
  for (ChildHandle& handle : entries_) {
    stop_one(handle, StopReason::Cancelled);
  }
}

bool ChildRegistry::cancelling() const {
  std::lock_guard lock(mutex_);
  return cancelling_;
}

void ChildRegistry::resume() {
  std::lock_guard lock(mutex_);
  cancelling_ = false;
}

void ChildRegistry::request_stop(std::uint32_t pid, StopReason reason) {
  std::lock_guard lock(mutex_);
  if (shut_down_) {
    return;
  }
  auto entry = std::find_if(entries_.begin(), entries_.end(),
                            [pid](const ChildHandle& h) { return h.pid == pid; });
  if (entry != entries_.end()) {
    stop_one(*entry, reason);
  }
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
