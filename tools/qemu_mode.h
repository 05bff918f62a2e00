// What the two modes on the emulated PC share (qemu_mode.cpp): the module's TE image and the
// boot block the flash is built from, QEMU's options, and the run turned into the report.
#pragma once

#include "tools/simulator.h"

namespace capsule_handoff_sim {

std::vector<uint8_t> module_te();
std::vector<uint8_t> boot_block();
capsule_machine::RunOptions machine_options(unsigned time_limit);

// The run on the emulated PC: the Foundation's records as the report's, or how the run ended
// without them. Returns the exit status when there is no report to print.
std::optional<int> report_machine_run(const Loaded &loaded, unsigned time_limit, capsule_sim::Platform &platform,
                                      capsule_tool::RunReport &report, capsule_machine::ScenarioRun &run,
                                      capsule_sim::DispatchTrace &dispatch, const capsule_machine::RunOptions &options);

}  // namespace capsule_handoff_sim
