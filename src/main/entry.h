#pragma once

namespace vortan {

// The program: start-up, parsing, dispatch, and the exit status.
int entry(int argc, char** argv);

}  // namespace vortan
