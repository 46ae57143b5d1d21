/*
 * Answers each call with an error result without reading the request.
 */
#include "main/scheduler.h"

namespace vortan {

Status run_tasks(const RunRequest&) { return make_error("run: not implemented"); }

}  // namespace vortan
