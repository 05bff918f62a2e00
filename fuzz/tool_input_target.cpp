// libFuzzer entry for the simulator's own inputs: every input is read as a scenario and as
// a capsule file, and checked.
#include <cstddef>
#include <cstdint>

#include "fuzz/tool_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  capsule_fuzz::check_tool_input(data, size);
  return 0;
}
