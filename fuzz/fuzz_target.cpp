// libFuzzer entry: every input is one boot, run and checked.
#include <cstddef>
#include <cstdint>

#include "fuzz/boot_check.h"

// A boot this process cannot place is skipped and kept out of the corpus (-1).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return capsule_fuzz::run_and_check_bytes(data, size) ? 0 : -1;
}
