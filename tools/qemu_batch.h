// capsule-handoff-sim --batch LIST: many runs of the simulator in one process, their boots on
// the emulated PC in as few QEMU starts as their flash images allow (qemu/machine_batch.h).
// LIST is a JSON array of runs, each {"folder": DIR, "arguments": [...]}, the arguments as the
// command line gives them; the answer on standard output is a JSON array of what each run
// would have given alone: {"exit_status", "stdout", "stderr"}.
#pragma once

#include <functional>
#include <span>
#include <vector>

#include "qemu/machine_scenario.h"

namespace capsule_handoff_sim {

// One run of the simulator from its arguments (the program's name first), as main runs it.
using Simulate = std::function<int(int argc, char **argv)>;

int run_batch_list(const char *program, const char *list_file, const Simulate &simulate);

// In a batch's first pass, where a run's boot is asked for and the run goes no further.
bool asking_for_boots();

// The boot of a --qemu run: in a batch, the batch's; otherwise one QEMU process of its own.
capsule_machine::ScenarioRun boot_on_machine(const capsule_tool::Scenario &scenario, const std::vector<uint8_t> &te,
                                             const std::vector<uint8_t> &boot_block,
                                             const capsule_machine::RunOptions &options,
                                             const capsule_machine::AcrossReset &reset, std::span<const uint8_t> store,
                                             const std::vector<uint8_t> &shim_te = {});

}  // namespace capsule_handoff_sim
