/*
 * Prints the program name and version on the process console, then returns 0.
 */
#include "main/entry.h"

#include "base/output.h"

namespace vortan {

int entry(int, char**) {
  process_console().out("vortan " VORTAN_VERSION "\n");
  return 0;
}

}  // namespace vortan
