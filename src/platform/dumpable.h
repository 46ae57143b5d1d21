#pragma once

namespace vortan::platform {

// Marks the process as not dumpable while it holds a secret: no core file
// is written, and other processes of the same user (the tasks among them)
// can neither attach to it nor read its /proc/<pid>/environ or memory. The
// programs it starts are unaffected (exec makes them dumpable again). A
// failure is ignored: the secret is still handled as carefully otherwise.
// Any thread.
void stop_dumps();

}  // namespace vortan::platform
