// libFuzzer entry for the flash readers: every input is read by each of them, in guarded
// memory, and checked.
#include <cstddef>
#include <cstdint>

#include "fuzz/flash_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  capsule_fuzz::check_flash_input(data, size);
  return 0;
}
