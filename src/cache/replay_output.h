#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runner/task_result.h"

namespace vortan {

// How much of a success's output is kept for replay.
inline constexpr std::size_t k_replay_limit = std::size_t{1} << 20;

// The captured output of `result` as it is kept for replay: its pieces in
// the order they arrived, at most `limit` bytes of them, and, when more was
// written, a line on standard output saying how many bytes were left out.
// Output that was not held in memory is kept stdout first. Pure but for
// reading a spilled stream's file.
std::string format_replay(const TaskResult& result, std::size_t limit = k_replay_limit);

// The output `text` (made by `format_replay`) holds, as the captured
// streams and order of a result; nothing when it is malformed. Pure.
std::optional<TaskResult> parse_replay(std::string_view text);

// Keeps what `result` printed in `file`, replacing it atomically; removes
// the file when nothing was captured, so no older run's output is replayed.
// A failure costs only the replay.
void save_replay(const std::filesystem::path& file, const TaskResult& result);

// Puts the output kept in `file` into `hit`, marked replayed; leaves `hit`
// alone when there is none or it cannot be read.
void load_replay(const std::filesystem::path& file, TaskResult& hit);

}  // namespace vortan
