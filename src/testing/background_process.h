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

#include "platform/unique_fd.h"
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

  // Waits until the program has ended and everything it wrote has been
  // read, then returns its exit status (128 + signal when killed by one);
  // nothing when it is still running after `timeout`. A process it left
  // behind may hold its output open: what the program itself wrote is read
  // all the same (within `k_drain_bound` of its end), the wait does not
  // last as long as that process, and `output_complete` says so.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

  // Whether both output streams have reached their end: false while the
  // program or a process it left still holds them open.
  bool output_complete() const;

  // How long after the program's end its last output may take to be read
  // (the reader thread may be slow to run on a loaded machine).
  static constexpr std::chrono::seconds k_drain_bound{20};

 private:
  void read_output();
  // Bytes written to the pipes and not read yet. Caller holds `mutex_`.
  std::size_t unread_bytes() const;

  pid_t pid_ = -1;
  std::atomic<bool> stop_reading_{false};
  std::optional<int> status_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  // The pipes' read ends; empty once read to the end. Closed by the reader
  // thread under `mutex_`, which it also holds while it reads and appends,
  // so `unread_bytes` never misses bytes taken out but not yet appended.
  platform::UniqueFd out_fd_;
  platform::UniqueFd err_fd_;
  bool output_ended_ = false;
};

}  // namespace vortan::testing
