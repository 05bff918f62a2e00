// libFuzzer entry: every input is one boot, run and checked.
#include <cstddef>
#include <cstdint>

#include "fuzz/boot_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  capsule_fuzz::run_and_check_bytes(data, size);
  return 0;
}
