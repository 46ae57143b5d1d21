#include "watch/watch.h"

namespace vortan {

Status watch_tasks(Config, const std::vector<std::string>&) { return make_error("watch: not implemented"); }

}  // namespace vortan
