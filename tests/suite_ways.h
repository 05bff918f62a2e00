// The ways the suite runner knows, each with the rules its reports are compared by:
//   host guarded    the host platform in guarded memory, against the host as the scenario has it
//   image           the shipped IA32 image (--image) in the 32-bit build; a fault by its page, and
//                   the stack, the faulting instruction and the stop are the image's alone
//   flash by GUID   the module's file in a flash image (--flash), dispatched by its GUID to the
//                   module built in (a 64-bit build)
//   flash in place  its TE image run in place from read-only flash (the 32-bit build)
//   flash shadowed  its TE image relocated into RAM (--shadow, the 32-bit build)
//   emulated PC     the module's image under the test firmware in QEMU (--qemu), against the
//                   host in guarded memory; see suite_machine_way.h
// A dispatch from flash is compared as dispatched or not (the built-in module always runs);
// without the memory-discovered PPI the module must stay undispatched, which is checked alone.
#pragma once

#include <string>
#include <vector>

#include "suite_runner.h"

namespace capsule_suite {

constexpr bool kIa32 = sizeof(void *) == 4;

// A fresh folder for a run's files, under TMPDIR.
fs::path scratch_folder(const std::string &prefix);

Way host_guarded_way();
Way image_way(const std::string &image);

// The flash image the flash ways dispatch from: the module's PE32 as a TE image in its file,
// in a store without the update variable (a scenario without one stays without one).
struct ModuleFlash {
  std::string path;
  uint64_t te_address = 0;  // where its TE image lies
};
ModuleFlash write_module_flash(const std::vector<uint8_t> &pe32, const fs::path &scratch);

// "flash by GUID", "flash in place" or "flash shadowed".
Way flash_way(const std::string &name, const ModuleFlash &flash);

}  // namespace capsule_suite
