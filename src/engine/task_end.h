#pragma once

#include <string>
#include <vector>

#include "cache/task_history.h"
#include "config/config.h"
#include "engine/schedule_state.h"
#include "engine/summary.h"
#include "engine/worker_pool.h"
#include "runner/task_result.h"

namespace vortan {

// What the coordinator makes of one task's completion besides printing it:
// how it ends for the schedule, the outcome the reports keep, what it
// teaches the history of durations. Pure.

// `result` of `task` for the schedule: a cancelled task halts the run, an
// untolerated failure fails, anything else is usable.
TaskEnd end_of(const TaskResult& result, const TaskConfig& task);

// The outcome kept for `completion`, which holds a result, of `task`: a
// cancelled one has no exit code and keeps its reason; a cache hit has no
// exit code, and no reason unless it was restored from the remote. The
// command has every text of `secrets` replaced (`redact_secrets`); the
// worker's timings, its number and span go with it, and so do the cache's
// timed steps, moved out of `completion`.
TaskOutcome outcome_of(Completion& completion, const TaskConfig& task,
                       const std::vector<std::string>& secrets);

// Keeps what `result` (not a cancelled one) says of task `name`'s duration
// in `stats`: its duration, and for a cache hit the time it saved (a
// restored one as its entry says, which also becomes this project's record
// in `history`; a local one as `history` last recorded). A success that ran
// is recorded in `history`. True when `history` changed.
bool note_duration(const std::string& name, const TaskResult& result, TaskHistory& history,
                   RunStats& stats);

}  // namespace vortan
