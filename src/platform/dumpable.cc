#include "platform/dumpable.h"

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace vortan::platform {

void stop_dumps() {
#if defined(__linux__)
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

}  // namespace vortan::platform
