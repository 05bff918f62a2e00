// The flash of a user's run on the emulated PC. The test firmware's flash for the scenario is
// built as for any run (its store, the module's volume, the boot block's top volume); the
// module's volume is erased, since the user's flash brings the PEIMs, and the user's flash is
// laid below at its own addresses, or, where those are the test firmware's, directly below
// its part with every PEIM relocated into RAM; the space between is erased. The Foundation walks every
// volume from the flash's base, so it finds the user's PEIMs (and the user's store first).
#include "qemu/user_flash.h"

#include <algorithm>
#include <stdexcept>

#include "sim/guid_and_hex.h"

namespace capsule_machine {
namespace {

constexpr uint64_t kFlashGranule = 0x10000;  // the test firmware takes a flash base on 64 KiB
constexpr uint64_t k4GiB = 0x100000000ull;

}  // namespace

UserFlashPlace place_user_flash(uint64_t size, uint64_t user_base, uint64_t own_base, bool shadow) {
  UserFlashPlace place{user_base, shadow};
  if (user_base + size > own_base) {
    // Its own addresses are the test firmware's: it lies below them, and no PEIM of it can run
    // where it was built to.
    place.base = (own_base - size) / kFlashGranule * kFlashGranule;
    place.relocated = true;
    if (size > own_base) place.base = 0;
  }
  uint64_t base = place.base / kFlashGranule * kFlashGranule;
  if (size > own_base || k4GiB - base > kMostPflashBytes) {
    throw std::invalid_argument("its flash of " + capsule_sim::hex(size) + " bytes at " + capsule_sim::hex32(user_base) +
                                (place.relocated ? ", laid below the test firmware's store and boot block at " +
                                                       capsule_sim::hex32(place.base) + ","
                                                 : "") +
                                " makes the emulated PC's flash " + capsule_sim::hex(k4GiB - base) + " bytes (from " +
                                capsule_sim::hex32(base) + " to 4 GiB), more than the " +
                                capsule_sim::hex(kMostPflashBytes) + " bytes QEMU maps as pflash");
  }
  return place;
}

ScenarioRun run_user_flash(const capsule_tool::Scenario &scenario, std::span<const uint8_t> user, uint64_t user_base,
                           const std::vector<uint8_t> &te, const std::vector<uint8_t> &boot_block,
                           const RunOptions &options, std::span<const uint8_t> store, bool shadow,
                           UserFlashPlace *placed) {
  flash::flash_image own = scenario_flash(scenario, te, boot_block, store);
  UserFlashPlace place = place_user_flash(user.size(), user_base, own.base, shadow);
  if (placed != nullptr) *placed = place;
  user_base = place.base;
  uint64_t base = user_base / kFlashGranule * kFlashGranule;
  auto offset = [&](uint64_t address) { return static_cast<uint32_t>(address - base); };
  ScenarioRun run;
  flash::flash_image &flash = run.flash;
  flash.base = base;
  flash.image.assign(k4GiB - base, 0xFF);
  std::copy(user.begin(), user.end(), flash.image.begin() + offset(user_base));
  std::copy(own.image.begin(), own.image.end(), flash.image.begin() + offset(own.base));
  flash.nv_volume_offset = offset(own.base + own.nv_volume_offset);
  flash.peim_volume_offset = offset(own.base + own.peim_volume_offset);
  flash.top_volume_offset = offset(own.base + own.top_volume_offset);
  std::fill(flash.image.begin() + flash.peim_volume_offset, flash.image.begin() + flash.top_volume_offset, 0xFF);
  MachineInput input = scenario_input(scenario, static_cast<uint32_t>(base));
  if (place.relocated) input.foundation->flags |= MACHINE_FOUNDATION_RELOCATE_PEIMS;
  if (auto problem = check_input(input)) throw std::invalid_argument(*problem);
  // Unit 1, writable, from the base up to the code: the user's flash and the test firmware's
  // store; unit 0, read-only, the rest. Every PEIM runs with all of it mapped read-only.
  run.units = split_flash(flash.image, flash.peim_volume_offset);
  run.machine = run_machine(options, encode_input(input), run.units);
  run.run = foundation_run(run.machine.events);
  return run;
}

}  // namespace capsule_machine
