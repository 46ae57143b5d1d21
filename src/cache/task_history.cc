/*
 * Keeps task durations between runs in a text file and answers from them how long a task may take.
 * `load` reads the file through `parse`, `record` adds new durations in memory, and `save` drops
 * surplus tasks and writes what `format` returns. `format` and `parse` have to change together:
 * after the header, a task `lint` that took 5 and then 7 nanoseconds is stored as `4 lint 5 7` and
 * a line break.
 */
#include "cache/task_history.h"

#include <algorithm>
#include <vector>

#include "platform/files.h"
#include "util/parse_integer.h"

namespace vortan {

namespace {

constexpr std::string_view k_header = "vortan-history 1\n";
constexpr std::size_t k_file_limit = std::size_t{16} << 20;

// A number and the separator after it; false when either is missing.
bool take_number(std::string_view& text, std::uint64_t& value, char separator) {
  auto number = take_integer<std::uint64_t>(text);
  if (!number || text.empty() || text.front() != separator) {
    return false;
  }
  value = *number;
  text.remove_prefix(1);
  return true;
}

}  // namespace

std::string TaskHistory::format() const {
  std::string text(k_header);
  for (const auto& [name, kept] : tasks_) {
    // The length lets `parse` cut the name by count, so a name holding spaces or line breaks still
    // reads back whole.
    text += std::to_string(name.size()) + ' ' + name;
    for (auto duration : kept.durations) {
      text += ' ' + std::to_string(duration.count());
    }
    text += '\n';
  }
  return text;
}

std::optional<TaskHistory> TaskHistory::parse(std::string_view text) {
  if (!text.starts_with(k_header)) {
    return std::nullopt;
  }
  text.remove_prefix(k_header.size());
  TaskHistory history;
  while (!text.empty()) {
    std::uint64_t length = 0;
    // At least one byte must remain after the name, so a text cut off inside or right after it is
    // refused here.
    if (!take_number(text, length, ' ') || length == 0 || text.size() <= length) {
      return std::nullopt;
    }
    std::string name(text.substr(0, length));
    text.remove_prefix(length);
    Kept kept;
    // Each duration follows a space; a line break ends the task.
    while (true) {
      if (text.empty()) {
        return std::nullopt;
      }
      char separator = text.front();
      text.remove_prefix(1);
      if (separator == '\n') {
        break;
      }
      auto value = take_integer<std::uint64_t>(text);
      // The count is signed once stored, so a larger value is refused before the cast could make
      // it negative.
      if (separator != ' ' || !value || *value > static_cast<std::uint64_t>(INT64_MAX) ||
          kept.durations.size() == k_kept) {
        return std::nullopt;
      }
      kept.durations.emplace_back(static_cast<std::int64_t>(*value));
    }
    if (kept.durations.empty() || history.tasks_.contains(name) ||
        history.tasks_.size() == k_task_limit) {
      return std::nullopt;
    }
    history.tasks_.emplace(std::move(name), std::move(kept));
  }
  return history;
}

TaskHistory TaskHistory::load(const std::filesystem::path& file) {
  if (auto text = platform::read_file(file, k_file_limit, platform::LastLink::Refuse)) {
    if (auto history = parse(*text)) {
      return std::move(*history);
    }
  }
  return TaskHistory{};
}

std::optional<std::chrono::nanoseconds> TaskHistory::estimate(const std::string& name) const {
  auto it = tasks_.find(name);
  if (it == tasks_.end() || it->second.durations.empty()) {
    return std::nullopt;
  }
  std::vector<std::chrono::nanoseconds> values(it->second.durations.begin(),
                                               it->second.durations.end());
  // Five values give index 2, four give index 1. A copy is reordered because `durations` has to
  // stay oldest first.
  auto middle = values.begin() + static_cast<std::ptrdiff_t>((values.size() - 1) / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

std::optional<std::chrono::nanoseconds> TaskHistory::last(const std::string& name) const {
  auto it = tasks_.find(name);
  if (it == tasks_.end() || it->second.durations.empty()) {
    return std::nullopt;
  }
  return it->second.durations.back();
}

void TaskHistory::record(const std::string& name, std::chrono::nanoseconds duration) {
  Kept& kept = tasks_[name];
  // A negative duration is kept as zero, since `parse` reads unsigned numbers.
  kept.durations.push_back(std::max(duration, std::chrono::nanoseconds{0}));
  while (kept.durations.size() > k_kept) {
    kept.durations.pop_front();
  }
  kept.recorded = true;
}

Status TaskHistory::save(const std::filesystem::path& file) {
  // Goes through the tasks in name order and stops once the count is down to the limit, so
  // unrecorded tasks with the smallest names go first.
  for (auto it = tasks_.begin(); it != tasks_.end() && tasks_.size() > k_task_limit;) {
    it = it->second.recorded ? std::next(it) : tasks_.erase(it);
  }
  TRY(platform::create_untracked_directory(file.parent_path()));
  return platform::replace_file(file, format());
}

}  // namespace vortan
