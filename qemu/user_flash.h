// A user's own flash on the emulated PC: the flash the user gives, at its own addresses, beside
// the test firmware's store and boot block (the project's module volume left out), so that the
// test firmware's Foundation dispatches the user's PEIMs in place from it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "qemu/machine_scenario.h"

namespace capsule_machine {

// The largest flash QEMU maps as pflash: both units together.
inline constexpr uint64_t kMostPflashBytes = 8u << 20;

// One boot of the scenario with `user` (a flash image or volume of `user.size()` bytes at
// `user_base`) laid at its own addresses below the test firmware's part of the flash, whose
// store (the scenario's variable, or `store`) serves the variables the user's flash does not
// hold. Throws std::invalid_argument, in words, for a flash that cannot lie there: one that
// overlaps the test firmware's part (a top volume, with its own reset vector), or that would
// make the flash larger than QEMU's pflash holds.
ScenarioRun run_user_flash(const capsule_tool::Scenario &scenario, std::span<const uint8_t> user, uint64_t user_base,
                           const std::vector<uint8_t> &te, const std::vector<uint8_t> &boot_block,
                           const RunOptions &options, std::span<const uint8_t> store = {});

}  // namespace capsule_machine
