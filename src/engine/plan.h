#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace vortan {

// The tasks a request names: `names` as given, then every task carrying
// `tag` (byte-wise order). Error: "No task has the tag '{tag}'." when `tag`
// is given and no task carries it.
Result<std::vector<std::string>> requested_tasks(const Config& config,
                                                 const std::vector<std::string>& names,
                                                 const std::optional<std::string>& tag);

// The requested tasks (`requested_tasks`), and everything they depend on,
// each after its dependencies. Errors: the missing tag, an unknown task (with
// the closest task name, within two edits, as the error's suggestion), a
// cycle.
Result<std::vector<std::string>> build_plan(const Config& config,
                                            const std::vector<std::string>& names,
                                            const std::optional<std::string>& tag);

}  // namespace vortan
