// Many boots of the emulated-PC test firmware (a test harness, not product) in one QEMU
// process: the inputs of all given at the start in one fw_cfg file, each input booted after a
// warm reset with its memory cleared and its own store, one RAM size for all. A hang ends its
// input alone (the watchdog ends QEMU, and the batch starts again after it), and so does a
// triple fault (the reset goes on to the next). Each input's run is what a process of its own
// would give.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "qemu/machine_runner.h"
#include "qemu/machine_scenario.h"

namespace capsule_machine {

struct BatchInput {
  std::vector<uint8_t> input;  // the input file a run of its own reads (encode_input)
  std::vector<uint8_t> store;  // the store's unit it boots with
};

// Every input on the code unit `code`, pflash unit 0, the stores' unit below it; options.timeout
// is each input's. Inputs are taken in batches of at most `per_process` per QEMU start.
// Throws RunError when QEMU cannot be started at all.
std::vector<MachineRun> run_batch(const RunOptions &options, std::span<const uint8_t> code,
                                  const std::vector<BatchInput> &inputs, size_t per_process = 256);

// A scenario of a batch, as run_scenario takes it.
struct BatchScenario {
  const capsule_tool::Scenario *scenario = nullptr;
  AcrossReset reset;
  std::vector<uint8_t> store;  // its variable_store, as the host platform took it; empty for none
};

// One scenario's run, or the words of why the machine cannot hold it (run_scenario's
// std::invalid_argument).
struct BatchScenarioRun {
  ScenarioRun run;
  std::string cannot_run;
};

// The scenarios as run_scenario runs each, but as few QEMU starts as their flash images allow:
// those whose code units are alike (the module and the boot block: all of a suite) share a
// process. A run across a reset is batched too; the update loop's power cuts are not taken here.
std::vector<BatchScenarioRun> run_scenarios(const std::vector<BatchScenario> &scenarios, const std::vector<uint8_t> &te,
                                            const std::vector<uint8_t> &boot_block, const RunOptions &options);

}  // namespace capsule_machine
