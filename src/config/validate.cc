#include "config/validate.h"

namespace vortan {

Status validate_config(const Config&) { return make_error("validate_config: not implemented"); }

}  // namespace vortan
