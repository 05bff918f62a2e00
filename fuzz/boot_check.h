// Runs one boot on the guarded platform and checks what the module left behind against
// the properties every boot must keep; a property that fails aborts with its number.
#pragma once

#include <cstddef>
#include <cstdint>

#include "scenario/scenario.h"

namespace capsule_fuzz {

// FALSE when the boot places memory this process cannot map (page 0 or the top pages, in a
// 32-bit process): the boot is skipped, not run.
bool run_and_check(const capsule_tool::Scenario &boot);
bool run_and_check_bytes(const uint8_t *data, size_t size);

}  // namespace capsule_fuzz
