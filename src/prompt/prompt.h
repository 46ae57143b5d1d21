#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace vortan {

// A single-choice selection in the terminal. Errors are values whose
// messages are "Operation was canceled by the user", "Operation was
// interrupted by the user" or "The input device is not a TTY".
class Prompt {
 public:
  virtual ~Prompt() = default;
  // The index into `options` of the chosen option. Main thread only.
  virtual Result<std::size_t> select(const std::string& title,
                                     const std::vector<std::string>& options,
                                     const std::string& help) = 0;
};

// The prompt on the process's terminal (standard input and standard error).
std::unique_ptr<Prompt> make_terminal_prompt();

}  // namespace vortan
