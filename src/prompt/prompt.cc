#include "prompt/prompt.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "base/colour.h"
#include "platform/env.h"
#include "prompt/prompt_state.h"
#include "platform/terminal.h"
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
    write_all(fd_, bytes);
    drawn_ = lines.size();
    drawn_width_ = columns;
  }

  // Erases the prompt and leaves the line of the `chosen` option, if any.
  void finish(std::string_view title, const std::string* chosen) {
    std::string bytes = erase_lines(drawn_);
    if (chosen != nullptr) {
      bytes += render_choice(title, *chosen, colour_) + "\n";
    }
    write_all(fd_, bytes);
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
    pollfd input{STDIN_FILENO, POLLIN, 0};
    int ready = ::poll(&input, 1, decoder.escape_pending() ? k_escape_wait_ms : k_resize_check_ms);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      return os_error(errno);
    }
    std::vector<Key> keys;
    if (ready == 0) {
      keys = decoder.flush();
      if (keys.empty()) {
        if (painter.resized()) {
          painter.draw(state, title, help);
        }
        continue;
      }
    } else {
      char buffer[256];
      ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        continue;
      }
      if (n < 0) {
        return os_error(errno);
      }
      if (n == 0) {
        return make_error("The terminal closed");
      }
      keys = decoder.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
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
    if (!is_terminal(STDIN_FILENO)) {
      return make_error("The input device is not a TTY");
    }
    // Standard error may be redirected while the keyboard is still there.
    int out = STDERR_FILENO;
    int opened = -1;
    if (!is_terminal(STDERR_FILENO)) {
      opened = ::open("/dev/tty", O_WRONLY | O_CLOEXEC);
      if (opened < 0) {
        return make_error("The input device is not a TTY");
      }
      out = opened;
    }
    auto result = select_on(out, title, options, help);
    if (opened >= 0) {
      ::close(opened);
    }
    return result;
  }

 private:
  Result<std::size_t> select_on(int out, const std::string& title,
                                const std::vector<std::string>& options, const std::string& help) {
    auto raw = RawMode::enter(STDIN_FILENO, out);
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
