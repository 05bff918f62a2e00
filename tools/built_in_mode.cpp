// capsule-handoff-sim with no image, flash or emulated PC: the module built into the
// simulator runs once in this process, on the host platform.
#include "capsule_handoff/capsule_handoff.h"
#include "tools/simulator.h"

namespace capsule_handoff_sim {

void run_built_in(capsule_sim::Platform &platform, RunState &state) {
  state.report.result = platform.run_entry(CapsuleHandoffPeimEntry);
  state.report.record = &platform.record();
}

}  // namespace capsule_handoff_sim
