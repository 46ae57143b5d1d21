#pragma once

#include "base/error.h"

namespace vortan {

// Lets the user choose one task in the terminal and runs it.
Status pick_task();

}  // namespace vortan
