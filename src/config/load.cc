#include "config/load.h"

namespace vortan {

Result<Config> load_config(const ConfigSource&) { return make_error("load_config: not implemented"); }

}  // namespace vortan
