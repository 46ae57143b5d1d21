#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "prompt/prompt.h"

namespace vortan::testing {

// A prompt answering with a scripted choice or error, remembering what it was
// asked. By default it fails, for code that should not ask at all.
class FakePrompt final : public Prompt {
 public:
  explicit FakePrompt(Result<std::size_t> answer = make_error("no prompt expected"))
      : answer_(std::move(answer)) {}
  Result<std::size_t> select(const std::string& title, const std::vector<std::string>& options,
                             const std::string& help) override {
    title_ = title;
    options_ = options;
    help_ = help;
    ++calls_;
    return answer_;
  }
  std::string title_, help_;
  std::vector<std::string> options_;
  int calls_ = 0;

 private:
  Result<std::size_t> answer_;
};

}  // namespace vortan::testing
