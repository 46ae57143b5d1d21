#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/screen.h"

namespace vortan::testing {

// How to start a program on a pseudo-terminal.
struct PtyOptions {
  std::filesystem::path cwd;
  // Changes to the inherited environment, as for `run_program`: a value
  // sets, nullopt unsets. The same colour and per-user defaults apply, and
  // TERM is "xterm".
  std::map<std::string, std::optional<std::string>> env;
  unsigned short rows = 24;
  unsigned short columns = 80;
};

// A program running in a session of its own whose standard input, output and
// error are a fresh pseudo-terminal, as in an interactive shell. The test
// side writes keys and reads what the program draws, always with time limits;
// the destructor kills whatever is left of the session, so a failing test
// leaves no processes behind.
class PtyProcess {
 public:
  // Starts `program` with `args`; nullptr when the pseudo-terminal or the
  // process cannot be created.
  static std::unique_ptr<PtyProcess> start(const std::string& program,
                                           const std::vector<std::string>& args,
                                           const PtyOptions& options);
  // Starts the built vortan binary.
  static std::unique_ptr<PtyProcess> start_vortan(const std::vector<std::string>& args,
                                                  const PtyOptions& options);
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  // Types `keys` as if on the keyboard (raw bytes: "\r" is Enter, "\x1b" Esc,
  // "\x1b[A" the up arrow, "\x03" Ctrl-C).
  void write(std::string_view keys);

  // Reads output until `ready` holds (it is asked after each read) or
  // `timeout` passes; whether it held.
  bool wait_until(const std::function<bool()>& ready,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads until the raw output contains `text`.
  bool wait_for(std::string_view text,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads until the visible screen contains `text`.
  bool wait_for_screen(std::string_view text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Reads until the program ends and its output is drained; its exit status
  // (128 + signal when killed), or nullopt after killing it when `timeout`
  // passed first.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Everything the program wrote so far, escape sequences included.
  const std::string& output() const { return output_; }
  // What a terminal of the given width shows after that output.
  const Screen& screen() const { return screen_; }
  // The pseudo-terminal's current settings (echo, line mode, ...), e.g. to
  // check that the program restored them.
  termios settings() const;

  // The program's process id (it leads its session).
  pid_t pid() const { return pid_; }

  // Sends `signal` to the program alone (not its session), as `kill PID`.
  void send_signal(int signal);

 private:
  PtyProcess(pid_t pid, int master, unsigned short columns);
  // Reads what is available within `wait`; false once no more output can come.
  bool read_some(std::chrono::milliseconds wait);
  void reap(bool block);

  pid_t pid_;
  int master_;
  bool exited_ = false;
  bool closed_ = false;
  int status_ = -1;
  std::string output_;
  Screen screen_;
};

}  // namespace vortan::testing
