#pragma once

#include "base/error.h"

namespace vortan {

// Prints the project's health report. Fails only when the project root cannot
// be entered.
Status run_doctor();

}  // namespace vortan
