#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace vortan {

// An unbounded multi-producer, single-consumer queue. Any thread may `send`;
// one thread receives. The channel owns its mutex; no other lock is held
// while it is taken.
template <class T>
class Channel {
 public:
  void send(T value) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(value));
      holding_.store(true);
    }
    if (!looking_.load()) {
      ready_.notify_one();
    }
  }

  // Blocks until a value arrives. Looks for one for a moment before it
  // sleeps: values that follow each other closely (quick tasks one after
  // another) then cost neither side a wake-up.
  T receive() {
    if (!holding_.load()) {
      // Set before looking and cleared before the wait below checks under
      // the lock, so a send that woke nobody is always seen.
      looking_.store(true);
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
      while (!holding_.load() && std::chrono::steady_clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
      looking_.store(false);
    }
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty(); });
    T value = std::move(items_.front());
    items_.pop_front();
    holding_.store(!items_.empty());
    return value;
  }

  // Waits at most `timeout`; empty when nothing arrived in time.
  template <class Rep, class Period>
  std::optional<T> receive_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, timeout, [&] { return !items_.empty(); })) {
      return std::nullopt;
    }
    T value = std::move(items_.front());
    items_.pop_front();
    holding_.store(!items_.empty());
    return value;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  std::atomic<bool> holding_{false};  // `items_` is not empty
  std::atomic<bool> looking_{false};  // the receiver looks before it sleeps
};

}  // namespace vortan
