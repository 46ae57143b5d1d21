/*
 * Supplies a prompt whose `select` ignores its arguments and fails with one fixed error, so
 * callers must handle getting no choice.
 */
#include "platform/prompt.h"

namespace vortan::platform {

namespace {
class NoPrompt final : public Prompt {
 public:
  Result<std::size_t> select(const std::string&, const std::vector<std::string>&,
                             const std::string&) override {
    return make_error("The input device is not a TTY");
  }
};
}  // namespace

std::unique_ptr<Prompt> make_terminal_prompt() { return std::make_unique<NoPrompt>(); }

}  // namespace vortan::platform
