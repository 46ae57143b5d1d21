/*
 * Keeps a one-line marker file for a task whose last finished run failed: remember_outcome writes
 * it through format_failure or, on success, removes it, and last_failure turns it back into words
 * through parse_failure.
 */
#include "cache/last_failure.h"

#include <cstdint>

#include "cache/task_cache.h"
#include "config/vortan_paths.h"
#include "platform/files.h"
#include "util/parse_integer.h"

namespace vortan {

namespace {

constexpr std::string_view k_timeout = "timeout";

std::filesystem::path failure_file(const std::filesystem::path& root, std::string_view name) {
  return root / k_cache_directory / (cache_file_stem(name) + ".failed");
}

}  // namespace

std::string format_failure(const TaskResult& result) {
  return (result.timed_out ? std::string(k_timeout) : std::to_string(result.exit_code)) + "\n";
}

std::optional<std::string> parse_failure(std::string_view text) {
  // The final newline marks a whole record: "137\n" cut short to "13" is refused, not reported as
  // exit code 13.
  if (!text.ends_with('\n')) {
    return std::nullopt;
  }
  text.remove_suffix(1);
  if (text == k_timeout) {
    return "timed out";
  }
  std::string_view rest = text;
  auto code = take_integer<std::int32_t>(rest, IntegerSyntax{.leading_zeros = false});
  // Text left after the number, as in "1x\n", also makes the record unreadable.
  if (!code || !rest.empty()) {
    return std::nullopt;
  }
  return "exit code " + std::to_string(*code);
}

void remember_outcome(const std::filesystem::path& root, std::string_view name,
                      const TaskResult& result) {
  // A cancelled run that did not succeed takes neither branch, so an earlier failure stays on
  // record.
  if (result.success) {
    platform::remove_file(failure_file(root, name));
  } else if (!result.cancelled) {
    (void)platform::create_untracked_directory(root / k_state_directory);
    (void)platform::make_directory(root / k_cache_directory);
    (void)platform::replace_file(failure_file(root, name), format_failure(result));
  }
}

std::optional<std::string> last_failure(const std::filesystem::path& root, std::string_view name) {
  // The longest record that parses, "-2147483648\n", has 12 bytes.
  auto text = platform::read_file(failure_file(root, name), 64, platform::LastLink::Refuse);
  if (!text) {
    return std::nullopt;
  }
  return parse_failure(*text);
}

}  // namespace vortan
