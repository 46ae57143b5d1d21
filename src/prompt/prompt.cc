#include "prompt/prompt.h"

#include "base/colour.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/terminal.h"
#include "prompt/prompt_state.h"
#include "util/display_text.h"

namespace vortan {

using namespace platform;  // the terminal driver is a thin layer over the platform's terminal calls

namespace {

// How long a lone Esc waits for the rest of an escape sequence; terminals
// send a sequence in one burst, a person cannot type the next key this fast.
constexpr int k_escape_wait_ms = 40;
// How often the prompt looks at the window's width while no key arrives.
constexpr int k_resize_check_ms = 250;

// Draws the prompt on the terminal, replacing what it drew before.
class Painter {
 public:
  Painter(int fd, bool colour) : fd_(fd), colour_(colour) {}

  std::size_t width() const { return terminal_width(fd_).value_or(80); }

  void draw(const PromptState& state, std::string_view title, std::string_view help) {
    std::size_t columns = width();
    std::string bytes = erase_lines(drawn_);
    auto lines = render_prompt(state, title, help, columns, colour_);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      bytes += (i == 0 ? "" : "\n") + lines[i];
    }
    (void)write_all(fd_, bytes);  // a terminal that has gone shows nothing anyway
    drawn_ = lines.size();
    drawn_width_ = columns;
  }

  // Erases the prompt and leaves the line of the `chosen` option, if any.
  void finish(std::string_view title, const std::string* chosen) {
    std::string bytes = erase_lines(drawn_);
    if (chosen != nullptr) {
      bytes += render_choice(title, *chosen, colour_) + "\n";
    }
    (void)write_all(fd_, bytes);  // a terminal that has gone shows nothing anyway
    drawn_ = 0;
  }

  bool resized() const { return width() != drawn_width_; }

 private:
  int fd_;
  bool colour_;
  std::size_t drawn_ = 0;
  std::size_t drawn_width_ = 0;
};

// Reads keys until the prompt has an outcome or reading fails.
Status run_prompt(PromptState& state, Painter& painter, std::string_view title,
                  std::string_view help) {
  KeyDecoder decoder;
  painter.draw(state, title, help);
  while (state.outcome() == PromptState::Outcome::Open) {
    TRY_ASSIGN(std::optional<std::string> input,
               read_terminal_input(k_standard_input, decoder.escape_pending() ? k_escape_wait_ms
                                                                              : k_resize_check_ms));
    std::vector<Key> keys;
    if (!input) {
      keys = decoder.flush();
      if (keys.empty()) {
        if (painter.resized()) {
          painter.draw(state, title, help);
        }
        continue;
      }
    } else if (input->empty()) {
      continue;
    } else {
      keys = decoder.feed(*input);
    }
    for (const auto& key : keys) {
      state.press(key);
    }
    if (state.outcome() == PromptState::Outcome::Open) {
      painter.draw(state, title, help);
    }
  }
  return ok();
}

class TerminalPrompt final : public Prompt {
 public:
  Result<std::size_t> select(const std::string& title, const std::vector<std::string>& options,
                             const std::string& help) override {
    if (!is_terminal(k_standard_input)) {
      return make_error("The input device is not a TTY");
    }
    // Standard error may be redirected while the keyboard is still there.
    int out = k_standard_error;
    UniqueFd opened;
    if (!is_terminal(k_standard_error)) {
      auto terminal = open_controlling_terminal();
      if (!terminal.has_value()) {
        return make_error("The input device is not a TTY");
      }
      opened = std::move(*terminal);
      out = opened.get();
    }
    return select_on(out, title, options, help);
  }

 private:
  Result<std::size_t> select_on(int out, const std::string& title,
                                const std::vector<std::string>& options, const std::string& help) {
    auto raw = RawMode::enter(k_standard_input, out);
    if (!raw.has_value()) {
      return wrap(raw.error(), "The input device is not a TTY");
    }
    PromptState state(options);
    Painter painter(out, colour_wanted(true, current_environment()));
    Status status = run_prompt(state, painter, title, help);
    auto chosen = state.chosen();
    painter.finish(title, chosen ? &options[*chosen] : nullptr);
    TRY(status);
    switch (state.outcome()) {
      case PromptState::Outcome::Chosen:
        return *chosen;
      case PromptState::Outcome::Interrupted:
        return make_error("Operation was interrupted by the user");
      default:
        return make_error("Operation was canceled by the user");
    }
  }
};

}  // namespace

std::unique_ptr<Prompt> make_terminal_prompt() { return std::make_unique<TerminalPrompt>(); }

}  // namespace vortan
