// A scenario run on the emulated PC (the test firmware's Foundation, a test harness, not
// product): the flash image built for it (the PEIM's TE rebased in place, the scenario's
// variable in the store, the boot block as the Volume Top File), the machine input for the
// rest of it, and the Foundation's events read back as the host platform's typed events.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "flash/flash_image.h"
#include "sim/event_codec.h"
#include "sim/run_trace.h"
#include "scenario/scenario.h"
#include "qemu/machine_input.h"
#include "qemu/machine_runner.h"

namespace capsule_machine {

// The flash image for a scenario: the TE image `te` as the PEIM's file, "CapsuleUpdateData"
// in the store when the scenario gives it, the boot block at the top. With `store` (the bytes of a
// variable store, its header first: the scenario's variable_store, as the host platform took it)
// the store's volume holds that store instead, and "CapsuleUpdateData" is written into it by the
// store writer when the scenario gives it, as the host serves a given variable before its store.
// Throws std::invalid_argument, with the store's size, for a variable or a store it cannot hold.
// With `shim_te`, the variable shim's TE image, its file lies ahead of the module's.
flash::flash_image scenario_flash(const capsule_tool::Scenario &scenario, const std::vector<uint8_t> &te,
                                  const std::vector<uint8_t> &boot_block, std::span<const uint8_t> store = {},
                                  const std::vector<uint8_t> &shim_te = {});

// A run across a warm reset (MACHINE_FOUNDATION_* in machine/machine_protocol.h): the
// Foundation chooses the boot mode (flash update only after a warm reset that left the update
// variable; BOOT_WITH_FULL_CONFIGURATION otherwise, whatever the scenario says), and a first
// boot places the scenario's memory and resets warm before the run.
struct AcrossReset {
  bool choose_boot_mode = false;
  bool reset_first = false;
};

// What the Foundation is given: every region the scenario places, the boot mode, the PPIs,
// the hand-off's answer, the failing services and the HOBs.
MachineInput scenario_input(const capsule_tool::Scenario &scenario, uint32_t flash_base, const AcrossReset &reset = {});

using capsule_sim::BootModeChosen;
using capsule_sim::Dispatched;

// The run's events as the host platform keeps them, read with the one decoder.
struct FoundationRun : capsule_sim::StreamRun {
  std::optional<std::string> problem;  // an event that does not read, and where
};

FoundationRun foundation_run(const std::vector<Event> &records);

// A PEIM's run on the emulated PC: the test firmware's word that it calls the PEIM, and the
// Foundation's events from there to the next call, or to the verdict of a PEIM not called,
// after the boot's events before the first call.
struct CalledPeim {
  PeimCalled called;
  FoundationRun run;
};
std::vector<CalledPeim> called_peims(const MachineRun &machine);

// The module's run in a boot that may call other PEIMs too (the variable shim ahead of it):
// its own when the test firmware called it, else the boot's events without the other PEIMs'
// runs, which end in the module's verdict that its expression did not hold.
FoundationRun module_run(const MachineRun &machine, uint32_t module_file_address);

struct ScenarioRun {
  flash::flash_image flash;
  FlashUnits units;  // the two pflash units, the store's as the run left it
  MachineRun machine;
  FoundationRun run;
};

// Where an address lies for a reader: ".text+0x97" in the PEIM's image, "the flash, outside
// the PEIM's image", or "outside the flash".
std::string flash_place(const flash::flash_image &flash, uint32_t address);

// What a PEIM reads as flash on the emulated PC booted with `flash` (which ends at 4 GiB) and a
// boot block of `boot_block_size` bytes at its top: from the flash's base up to the boot
// block's first page, whose pages are the test firmware's code. The bytes lie at `address`.
struct ReadableFlash {
  uint64_t address = 0;
  std::span<const uint8_t> bytes;
};
ReadableFlash readable_flash(const flash::flash_image &flash, size_t boot_block_size);

// One boot with the scenario, on two pflash units (the store's writable). Throws RunError when QEMU cannot be started, and
// std::invalid_argument (with the words of the problem) for a scenario the machine cannot
// hold, such as a page in the test firmware's own memory.
ScenarioRun run_scenario(const capsule_tool::Scenario &scenario, const std::vector<uint8_t> &te,
                         const std::vector<uint8_t> &boot_block, const RunOptions &options,
                         const AcrossReset &reset = {}, std::span<const uint8_t> store = {},
                         const std::vector<uint8_t> &shim_te = {});

}  // namespace capsule_machine
