#pragma once

#include <functional>

#include "base/error.h"

namespace vortan {

// Installs job control: a Ctrl-Z (SIGTSTP, or SIGTTIN/SIGTTOU) stops every
// running task command's process group and the orphans the tasks started
// (a daemon's excepted), takes the terminal back from a task holding it,
// puts the screen away and stops the runner; on SIGCONT the terminal goes
// back to that task, the tasks continue and the screen is drawn again. A
// runner stopped by SIGSTOP, which no process can catch, continues its tasks
// when it is continued. Called once at start-up, after
// `install_interrupt_hook`; fails with the OS error.
Status install_job_control();

// How the screen is put away while the runner is stopped: `around` erases
// what the run draws (the progress display), runs the stop it is given (it
// returns once the runner is continued) and draws again. Empty: the stop
// runs alone. Any thread.
using ScreenAround = std::function<void(const std::function<void()>& stop)>;
void set_stop_screen(ScreenAround around);

// Clears the screen hook when it goes out of scope: the display it draws
// may be gone.
class StopScreenScope {
 public:
  explicit StopScreenScope(ScreenAround around) { set_stop_screen(std::move(around)); }
  ~StopScreenScope() { set_stop_screen({}); }
  StopScreenScope(const StopScreenScope&) = delete;
  StopScreenScope& operator=(const StopScreenScope&) = delete;
};

}  // namespace vortan
