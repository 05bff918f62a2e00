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

// Where a user's flash lay on the emulated PC, and how its PEIMs ran.
struct UserFlashPlace {
  uint64_t base = 0;       // where its first byte lay
  bool relocated = false;  // every PEIM copied into RAM and relocated there, not run in place
};

// Where `size` bytes the user's flash gives at `user_base` lie beside the test firmware's
// part, whose lowest address is `own_base`: at their own addresses when they end below it,
// and otherwise (a top volume, with its own reset vector, or a chip's BIOS region) directly
// below it, with every PEIM relocated into RAM; `shadow` relocates them wherever they lie.
// Throws std::invalid_argument, in words, when the flash would be larger than QEMU's pflash.
UserFlashPlace place_user_flash(uint64_t size, uint64_t user_base, uint64_t own_base, bool shadow);

// One boot of the scenario with `user` (a flash image or volume of `user.size()` bytes at
// `user_base`) laid below the test firmware's part of the flash as place_user_flash says,
// whose store (the scenario's variable, or `store`) serves the variables the user's flash
// does not hold. Throws std::invalid_argument, in words, for a flash that cannot lie there.
ScenarioRun run_user_flash(const capsule_tool::Scenario &scenario, std::span<const uint8_t> user, uint64_t user_base,
                           const std::vector<uint8_t> &te, const std::vector<uint8_t> &boot_block,
                           const RunOptions &options, std::span<const uint8_t> store = {}, bool shadow = false,
                           UserFlashPlace *place = nullptr);

}  // namespace capsule_machine
