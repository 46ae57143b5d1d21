/*
 * Tracks the running task commands and decides which may start, which are signalled and when they
 * are reaped. A spawn is bracketed by begin_spawn and finish_spawn, after which poll waits on the
 * child and removes its entry once it has ended. Reaping a registered child and signalling it
 * happen under the same mutex, so a stop request cannot hit a pid that poll has already released.
 * Cancelling is undone by resume, whereas shutting down is permanent. The markers of daemons
 * outlive their entries, so that the orphan scans can still recognise what they left running.
 */
#include "runner/child_registry.h"

#include <algorithm>

#include "platform/process.h"

namespace vortan {

namespace {

// Marks `handle` stopped for `reason` and sends it SIGTERM, once.
void stop_one(ChildHandle& handle, StopReason reason) {
  // The first reason stays: a child that timed out is not relabelled when the run is cancelled
  // later. A reaped child is skipped because its pid may already belong to another process.
  if (handle.stop || handle.wait_status) {
    return;
  }
  handle.stop = reason;
  platform::send_stop_signal(static_cast<pid_t>(handle.pid), handle.own_group,
                             platform::StopSignal::Terminate);
}

// The entry of `pid`, or `entries.end()`.
std::vector<RegisteredChild>::iterator find_entry(std::vector<RegisteredChild>& entries,
                                                  std::uint32_t pid) {
  // The iterator is valid only while the caller holds the mutex and leaves the list unchanged.
  return std::find_if(entries.begin(), entries.end(),
                      [pid](const RegisteredChild& entry) { return entry.handle.pid == pid; });
}

}  // namespace

ChildRegistry::ChildRegistry(Waiter waiter) : waiter_(std::move(waiter)) {}

ChildRegistry& ChildRegistry::process_registry() {
  // Never destroyed: executors may still poll while the process exits.
  // Stops are reported too, so that a Ctrl-Z that reached a command holding
  // the terminal stops the whole run.
  static auto* registry =
      new ChildRegistry([](pid_t pid) { return platform::try_wait(pid, true); });
  return *registry;
}

bool ChildRegistry::append(RegisteredChild child) {
  std::lock_guard lock(mutex_);
  if (shut_down_) {
    return false;
  }
  if (child.handle.daemon) {
    daemon_markers_.push_back(child.handle.marker);
  }
  entries_.push_back(std::move(child));
  return true;
}

bool ChildRegistry::begin_spawn() {
  std::lock_guard lock(mutex_);
  // Checking and counting under one lock means that a shutdown either sees this spawn in the count
  // or makes it be refused.
  if (shut_down_) {
    return false;
  }
  ++spawns_in_flight_;
  return true;
}

void ChildRegistry::finish_spawn(std::optional<RegisteredChild> child) {
  {
    std::lock_guard lock(mutex_);
    if (child) {
      if (child->handle.daemon) {
        // The marker is copied before the entry is moved away below.
        daemon_markers_.push_back(child->handle.marker);
      }
      entries_.push_back(std::move(*child));
      // A cancel_all that ran while this spawn was in flight could not find the child in the list,
      // so the signal is sent here. After a shutdown the child is left to the final drain.
      if (cancelling_ && !shut_down_) {
        stop_one(entries_.back().handle, StopReason::Cancelled);
      }
    }
    // Lowered in the same critical section that adds the entry, so whoever sees the count at zero
    // also finds the child.
    --spawns_in_flight_;
  }
  spawns_done_.notify_all();
}

bool ChildRegistry::wait_for_spawns(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  // The mutex is released during the wait, which lets finish_spawn get in. The result is false
  // when the bound passes with a spawn still counted.
  return spawns_done_.wait_for(lock, bound, [this] { return spawns_in_flight_ == 0; });
}

Result<ChildPoll> ChildRegistry::poll(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  auto entry = find_entry(entries_, pid);
  if (entry == entries_.end()) {
    return ChildPoll{.state = ChildPoll::State::Gone, .handle = {}};
  }
  ChildHandle& handle = entry->handle;
  if (!handle.wait_status) {
    auto waited = waiter_(static_cast<pid_t>(pid));
    if (!waited) {
      // Erasing the entry closes its pipes.
      entries_.erase(entry);
      return std::move(waited).error();
    }
    if (!waited->has_value()) {
      return ChildPoll{.state = ChildPoll::State::Running, .handle = handle};
    }
    // A stopped child has not ended: its wait status stays unset, so the next poll waits on it
    // again.
    if (platform::is_stop_status(**waited)) {
      return ChildPoll{.state = ChildPoll::State::Stopped, .handle = handle};
    }
    handle.wait_status = **waited;
  }
  // The handle is moved out before the erase, which destroys the entry and closes its pipes.
  ChildPoll result{.state = ChildPoll::State::Exited, .handle = std::move(handle)};
  entries_.erase(entry);
  return result;
}

std::vector<RegisteredChild> ChildRegistry::drain() {
  std::lock_guard lock(mutex_);
  // Unlike shut_down, this leaves the registry open to new children.
  return std::exchange(entries_, {});
}

void ChildRegistry::cancel_all() {
  std::lock_guard lock(mutex_);
  if (shut_down_) {
    return;
  }
  // Set under the same lock as the loop, so a child is either signalled here or caught by
  // finish_spawn when it registers.
  cancelling_ = true;
  for (RegisteredChild& entry : entries_) {
    stop_one(entry.handle, StopReason::Cancelled);
  }
}

bool ChildRegistry::cancelling() const {
  std::lock_guard lock(mutex_);
  return cancelling_;
}

void ChildRegistry::resume() {
  std::lock_guard lock(mutex_);
  // Children already marked as stopped stay marked, and a shutdown stays in force.
  cancelling_ = false;
}

void ChildRegistry::request_stop(std::uint32_t pid, StopReason reason) {
  std::lock_guard lock(mutex_);
  if (shut_down_) {
    return;
  }
  auto entry = find_entry(entries_, pid);
  // The child may have ended and left the list since the caller last saw it; the request is then
  // dropped.
  if (entry != entries_.end()) {
    stop_one(entry->handle, reason);
  }
}

std::vector<RegisteredChild> ChildRegistry::shut_down() {
  std::lock_guard lock(mutex_);
  // An append running at the same time either comes first and is taken out here, or comes later
  // and is refused.
  shut_down_ = true;
  return std::exchange(entries_, {});
}

size_t ChildRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool is_spared(const std::optional<std::string>& marker, const std::vector<std::string>& spared) {
  // A process without a readable marker is not spared.
  return marker && std::find(spared.begin(), spared.end(), *marker) != spared.end();
}

std::optional<std::vector<Orphan>> ChildRegistry::orphans_to_stop() {
  std::lock_guard lock(mutex_);
  // A child just started but not yet registered would look like an orphan and be stopped.
  if (spawns_in_flight_ > 0) {
    return std::nullopt;
  }
  // While a command is registered, its descendants are spared through its marker. Once poll
  // removes the entry they are reported as orphans, unless the command was a daemon.
  std::vector<std::string> spared = daemon_markers_;
  for (const RegisteredChild& entry : entries_) {
    spared.push_back(entry.handle.marker);
  }
  auto registered = [this](pid_t pid) {
    return find_entry(entries_, static_cast<std::uint32_t>(pid)) != entries_.end();
  };
  std::vector<Orphan> found;
  for (const platform::ChildProcess& child : platform::children_of_this_process()) {
    // This test must come before the reaping below: waiting on a registered child here would take
    // the exit status that its own poll needs.
    if (registered(child.pid)) {
      continue;
    }
    if (child.ended) {
      (void)platform::try_wait(child.pid);
      continue;
    }
    if (!is_spared(platform::started_environment_value(child.pid, k_task_marker), spared)) {
      found.push_back(Orphan{child.pid, child.group});
    }
  }
  return found;
}

std::vector<Orphan> ChildRegistry::adopted_to_suspend() {
  std::lock_guard lock(mutex_);
  std::vector<Orphan> found;
  for (const platform::ChildProcess& child : platform::children_of_this_process()) {
    bool registered = find_entry(entries_, static_cast<std::uint32_t>(child.pid)) != entries_.end();
    // Only daemon markers spare a process here, so descendants of running commands are included.
    // Ended processes are skipped without being reaped.
    if (registered || child.ended ||
        is_spared(platform::started_environment_value(child.pid, k_task_marker), daemon_markers_)) {
      continue;
    }
    found.push_back(Orphan{child.pid, child.group});
  }
  return found;
}

std::vector<ChildHandle> ChildRegistry::running() {
  std::lock_guard lock(mutex_);
  std::vector<ChildHandle> handles;
  handles.reserve(entries_.size());
  for (const RegisteredChild& entry : entries_) {
    // The copies are a snapshot; a command may end and leave the registry as soon as the lock is
    // released.
    handles.push_back(entry.handle);
  }
  return handles;
}

}  // namespace vortan
