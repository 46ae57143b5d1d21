/*
 * Joins a system and a processor name chosen by predefined compiler macros, so the result is fixed
 * at build time; unmatched targets fall back to `unix` and `other`.
 */
#include "platform/system_name.h"

namespace vortan::platform {

std::string system_name() {
#if defined(__APPLE__)
  std::string os = "macos";
#elif defined(__linux__)
  std::string os = "linux";
#elif defined(__FreeBSD__)
  std::string os = "freebsd";
#else
  std::string os = "unix";
#endif
#if defined(__x86_64__)
  return os + "-x86_64";
#elif defined(__aarch64__)
  return os + "-aarch64";
#elif defined(__i386__)
  return os + "-x86";
#elif defined(__arm__)
  return os + "-arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return os + "-riscv64";
#else
  return os + "-other";
#endif
}

}  // namespace vortan::platform
