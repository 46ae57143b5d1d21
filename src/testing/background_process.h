#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/run_program.h"

namespace vortan::testing {

// A program started for an end-to-end test that keeps running while the
// test acts on it: its output is collected as it comes, the test can wait
// for a text to appear, signal it and wait for its exit. It runs in a
// process group of its own, which is killed when the object goes away, so
// no test leaves processes behind. The environment follows `RunOptions`;
// `stdin_text` and `timeout` are not used (standard input is empty).
class BackgroundProcess {
 public:
  BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                    const RunOptions& options);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // Whether the program could be started at all.
  bool started() const { return pid_ > 0; }

  // The program's process id (it leads its process group); -1 when it did
  // not start.
  pid_t pid() const { return pid_; }

  // The standard output and error collected so far.
  std::string out() const;
  std::string err() const;

  // Waits until standard output holds `text` at least `count` times;
  // false when `timeout` passes first or the program's output ended.
  bool wait_for_out(const std::string& text, std::chrono::milliseconds timeout, int count = 1);

  // Polls `condition` (which may look at files the program writes) every
  // 20 ms until it holds or `timeout` passes.
  static bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

  // Sends `signal` to the program's whole process group, as a terminal does.
  void send_signal(int signal);

  // Sends `signal` to the program alone, as `kill PID` does.
  void send_signal_to_program(int signal);

  // The exit status (128 + signal when killed by one), or nothing when the
  // program is still running after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

 private:
  void read_output(int out_fd, int err_fd);

  pid_t pid_ = -1;
  std::atomic<bool> stop_reading_{false};
  std::optional<int> status_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool output_ended_ = false;
};

}  // namespace vortan::testing
