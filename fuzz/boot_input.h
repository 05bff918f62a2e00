// Turns arbitrary bytes into a whole simulated boot: boot mode, HOBs, the update variable,
// descriptor arrays and capsule blocks at awkward addresses, failing services, and the
// hand-off answer. Every input decodes to some boot; running out of bytes reads zeros.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/platform.h"
#include "scenario/scenario.h"

namespace capsule_fuzz {

capsule_tool::Scenario decode_boot(const uint8_t *data, size_t size);

// The platform the boots run on: guarded memory, and little permanent memory, so that a
// huge single block fails its allocation instead of copying hundreds of megabytes.
capsule_sim::Layout fuzz_layout();

}  // namespace capsule_fuzz
