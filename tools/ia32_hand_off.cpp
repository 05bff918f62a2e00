// capsule-handoff-sim in a 64-bit build, given bytes to run (--image, or --flash without
// --by-guid): a 64-bit process cannot execute IA32 code, so the run is handed, as the same
// command, to the 32-bit simulator the default build builds beside it. A build without one
// (sanitizers, coverage) refuses such a run after reading its inputs, rather than report
// code that did not run: the image's loader, and load_flash.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sim/flash_dispatch.h"
#include "tools/simulator.h"

namespace capsule_handoff_sim {

namespace {

bool runs_bytes(const Options &options) {
  return !options.qemu && (!options.image_file.empty() || (!options.flash_file.empty() && !options.by_guid));
}

[[maybe_unused]] const char *option_name(const Options &options) { return options.image_file.empty() ? "--flash" : "--image"; }

}  // namespace

void hand_off_bytes_to_ia32(const Options &options, char **argv) {
  if (capsule_sim::kRunsIa32 || !runs_bytes(options)) return;
#ifdef CAPSULE_SIM_IA32_SIMULATOR
  execv(CAPSULE_SIM_IA32_SIMULATOR, argv);
  throw BadInput{std::string(option_name(options)) + ": the 32-bit simulator that runs the image's bytes, " +
                 CAPSULE_SIM_IA32_SIMULATOR + ", cannot be started (" + std::strerror(errno) +
                 "), so nothing is run" +
                 (options.image_file.empty() ? "; --by-guid calls the module built in for the module's file" : "")};
#else
  // Without one the inputs are still read and checked, and the run refused after them.
  (void)argv;
#endif
}

}  // namespace capsule_handoff_sim
