// libFuzzer entry point; VORTAN_FUZZ_TARGET names the target function.
#include "fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return vortan::fuzz::VORTAN_FUZZ_TARGET(data, size);
}
