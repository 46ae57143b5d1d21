#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "runner/run_command.h"

namespace vortan::testing {

// A CommandRunner that "runs" nothing: each command line gets the exit code
// scripted for it (0 by default), and the order of calls is recorded.
class FakeRunner final : public CommandRunner {
 public:
  void set_exit_code(const std::string& command_line, int code) {
    std::lock_guard lock(mutex_);
    exit_codes_[command_line] = code;
  }
  Result<TaskResult> run(const std::string& command_line,
                         const std::vector<std::int32_t>& accepted_exit_codes,
                         bool /*capture*/) override {
    std::lock_guard lock(mutex_);
    ran_.push_back(command_line);
    TaskResult result;
    auto it = exit_codes_.find(command_line);
    result.exit_code = it == exit_codes_.end() ? 0 : it->second;
    result.success = result.exit_code == 0;
    for (auto code : accepted_exit_codes) {
      result.success = result.success || code == result.exit_code;
    }
    return result;
  }
  std::vector<std::string> ran() const {
    std::lock_guard lock(mutex_);
    return ran_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int> exit_codes_;
  std::vector<std::string> ran_;
};

}  // namespace vortan::testing
