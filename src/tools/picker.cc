#include "tools/picker.h"

namespace vortan {

Status pick_task() { return make_error("picker: not implemented"); }

}  // namespace vortan
