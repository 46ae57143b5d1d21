/*
 * Passes the process arguments to vortan::entry and returns its result as exit status.
 */
#include "cli/entry.h"

int main(int argc, char** argv) { return vortan::entry(argc, argv); }
