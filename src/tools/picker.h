#pragma once

#include <functional>

#include "base/console.h"
#include "base/error.h"
#include "engine/run.h"
#include "platform/env.h"
#include "prompt/prompt.h"

namespace vortan {

// Lets the user choose one task in the terminal and runs it with the options
// of `options` (its task list is replaced by the choice), printing on
// `console`. Main thread only.
Status pick_task(Console& console, const platform::Env& env, const RunRequest& options = {});

// `pick_task` with its effects passed in: finds, enters and loads the project,
// asks `prompt` for one of the task names (sorted byte-wise), prints on
// `console` and hands `run` the `options` with the choice as its one task.
// Any prompt failure (Esc, Ctrl-C, no terminal) prints "Exited." and is a
// success. Errors: no project found, the directory change, the loader's
// error, no tasks defined, or whatever `run` returns.
Status pick_task_with(Prompt& prompt, Console& console, const platform::Env& env,
                      const std::function<Status(const RunRequest&)>& run,
                      const RunRequest& options = {});

}  // namespace vortan
