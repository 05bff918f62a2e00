// The emulated-PC way of the suite runner: the module's IA32 image in place from flash under
// the test firmware's Foundation in QEMU (--qemu), against the host platform in guarded
// memory, as the emulated PC always is. A fault is compared by its page; the stack figure and
// the faulting instruction are the image's alone, and so is how a dispatch calls an entry. A
// scenario without the memory PPI the module's expression pushes is compared with the host's
// dispatch from the very flash image the emulated PC boots for it (--flash), where the module
// is not dispatched either, not with the built-in run that does not read the expression. A
// scenario that reads that flash where it places nothing is compared with the host's run of a
// copy that places the flash's bytes there.
#pragma once

#include <cstdint>
#include <vector>

#include "suite_runner.h"

namespace capsule_suite {

Way machine_way(const std::vector<uint8_t> &module_pe32, const std::vector<uint8_t> &boot_block,
                const fs::path &scratch);

}  // namespace capsule_suite
