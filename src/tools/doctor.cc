#include "tools/doctor.h"

namespace vortan {

Status run_doctor() { return make_error("doctor: not implemented"); }

}  // namespace vortan
