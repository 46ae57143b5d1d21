#include "interrupt/interrupt.h"
#include "platform/process_console.h"

#include "base/console.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "runner/child_registry.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace vortan {

Status install_interrupt_hook() {
  // Orphans of the tasks (background jobs, double forks, `setsid`) come to
  // the runner, which stops them when their task ends; where the system
  // cannot do that they go to init, and only the tasks' groups are stopped.
  (void)platform::adopt_orphans();
  return platform::run_on_end_signals(&on_interrupt);
}

namespace {

// How long the interrupt thread waits for commands being spawned to be
// registered, so that it can stop them too.
constexpr std::chrono::milliseconds k_spawn_wait{2000};

// How long each shutdown message may take to be written: a paused pager on
// standard output must not keep the process from ending.
constexpr std::chrono::milliseconds k_message_bound{200};

// How long killed commands may take to go before the process ends anyway (a
// process stuck in the kernel cannot be waited for forever).
constexpr std::chrono::milliseconds k_kill_wait{2000};

constexpr std::chrono::milliseconds k_look_interval{20};

// Closes the pipes of the entries taken out of the registry, sends them the
// first signal and adds their handles to `handles`.
void send_first(std::vector<RegisteredChild> taken, const StopSettings& settings,
                std::vector<ChildHandle>& handles) {
  // Nobody else reaps the children taken out of the registry, so their
  // process ids cannot have been reused.
  for (RegisteredChild& entry : taken) {
    entry.pipes = {};
    const ChildHandle& handle = entry.handle;
    if (!handle.wait_status && (handle.own_group || !settings.group_has_it)) {
      platform::send_stop_signal(static_cast<pid_t>(handle.pid), handle.own_group, settings.first);
    }
    handles.push_back(handle);
  }
}

// Reaps what has ended; true when every child has been reaped and no group
// of theirs has a process left.
bool all_gone(std::vector<ChildHandle>& handles) {
  bool gone = true;
  for (ChildHandle& handle : handles) {
    if (!handle.wait_status) {
      auto waited = platform::try_wait(static_cast<pid_t>(handle.pid));
      if (!waited || waited->has_value()) {
        handle.wait_status = waited ? **waited : 0;
      } else {
        gone = false;
      }
    }
    if (handle.own_group && platform::group_alive(static_cast<pid_t>(handle.pid))) {
      gone = false;
    }
  }
  return gone;
}

void kill_remaining(const std::vector<ChildHandle>& handles) {
  for (const ChildHandle& handle : handles) {
    if (handle.own_group) {
      platform::send_stop_signal(static_cast<pid_t>(handle.pid), true, platform::StopSignal::Kill);
    }
    if (!handle.wait_status) {
      platform::kill_process(static_cast<pid_t>(handle.pid));
    }
  }
}

platform::StopSignal stop_signal_for(platform::EndSignal signal) {
  switch (signal) {
    case platform::EndSignal::Terminate:
      return platform::StopSignal::Terminate;
    case platform::EndSignal::Hangup:
      return platform::StopSignal::Hangup;
    default:
      return platform::StopSignal::Interrupt;
  }
}

}  // namespace

void stop_children(ChildRegistry& registry, const StopSettings& settings) {
  using Clock = std::chrono::steady_clock;
  // Shutting the registry also turns away commands that workers try to spawn
  // from now on; those already being spawned are waited for and stopped too.
  std::vector<ChildHandle> handles;
  send_first(registry.shut_down(), settings, handles);
  (void)registry.wait_for_spawns(k_spawn_wait);
  send_first(registry.drain(), settings, handles);

  auto kill_at = Clock::now() + settings.grace;
  std::optional<Clock::time_point> give_up;
  // The orphans the tasks left (none is spared but a daemon's): asked to
  // stop once, killed with the rest.
  std::vector<pid_t> asked;
  auto orphans_gone = [&] {
    std::optional<std::vector<Orphan>> orphans = registry.orphans_to_stop();
    if (!orphans) {
      return false;
    }
    for (const Orphan& orphan : *orphans) {
      bool lead = orphan.group == orphan.pid && orphan.group != platform::own_process_group();
      if (give_up) {
        platform::send_stop_signal(orphan.pid, lead, platform::StopSignal::Kill);
      } else if (std::find(asked.begin(), asked.end(), orphan.pid) == asked.end()) {
        asked.push_back(orphan.pid);
        platform::send_stop_signal(orphan.pid, lead, platform::StopSignal::Terminate);
      }
    }
    return orphans->empty();
  };
  while (true) {
    // The orphans first: reaping them is what empties a group whose member
    // outlived its shell and was adopted by the runner.
    bool orphans_done = orphans_gone();
    if (all_gone(handles) && orphans_done) {
      return;
    }
    auto now = Clock::now();
    if (!give_up && (now >= kill_at || settings.hurry())) {
      kill_remaining(handles);
      give_up = now + k_kill_wait;
    }
    if (give_up && now >= *give_up) {
      return;
    }
    std::this_thread::sleep_for(k_look_interval);
  }
}

void announce_stopping(Console& console) {
  console.out_bounded("\n" +
                          console.paint("🛑 Shutdown signal received! Cleaning up processes...",
                                        Style{.colour = Colour::Red, .bold = true}) +
                          "\n",
                      k_message_bound);
}

void announce_stopped(Console& console) {
  console.out_bounded(
      console.paint("✔ Cleanup complete. Exiting.", Style{.colour = Colour::Yellow}) + "\n",
      k_message_bound);
}

void interrupt_cleanup(Console& console, ChildRegistry& registry, const StopSettings& settings) {
  announce_stopping(console);
  stop_children(registry, settings);
  announce_stopped(console);
}

namespace {

std::mutex& last_words_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<void(int)>& last_words() {
  static std::function<void(int)> hook;
  return hook;
}

}  // namespace

void set_interrupt_last_words(std::function<void(int status)> hook) {
  std::lock_guard lock(last_words_mutex());
  last_words() = std::move(hook);
}

void on_interrupt() {
  platform::EndSignal signal = platform::first_end_signal();
  int seen = platform::end_signals_received();
  StopSettings settings{
      .first = stop_signal_for(signal),
      .group_has_it = platform::first_signal_from_terminal(),
      .grace = stop_grace(),
      .hurry = [seen] { return platform::end_signals_received() > seen; },
  };
  ChildRegistry& registry = ChildRegistry::process_registry();
  // A prompt may have the terminal in raw mode; give the user their terminal
  // back before anything is printed.
  platform::restore_terminal();
  interrupt_cleanup(process_console(), registry, settings);
  std::function<void(int)> hook;
  {
    std::lock_guard lock(last_words_mutex());
    hook = last_words();
  }
  if (hook) {
    hook(platform::exit_status_for(signal));
  }
  exit_now(platform::exit_status_for(signal));
}

}  // namespace vortan
