// The flash of a user's run on the emulated PC. The test firmware's flash for the scenario is
// built as for any run (its store, the module's volume, the boot block's top volume); the
// module's volume is erased, since the user's flash brings the PEIMs, and the user's flash is
// laid below at its own addresses, the space between erased. The Foundation walks every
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

ScenarioRun run_user_flash(const capsule_tool::Scenario &scenario, std::span<const uint8_t> user, uint64_t user_base,
                           const std::vector<uint8_t> &te, const std::vector<uint8_t> &boot_block,
                           const RunOptions &options, std::span<const uint8_t> store) {
  flash::flash_image own = scenario_flash(scenario, te, boot_block, store);
  uint64_t user_end = user_base + user.size();
  if (user_end > own.base) {
    throw std::invalid_argument(
        "its flash at " + capsule_sim::hex32(user_base) + "-" + capsule_sim::hex32(user_end - 1) +
        " overlaps the test firmware's store and boot block (" + capsule_sim::hex32(own.base) +
        "-0xFFFFFFFF), so it cannot lie at its own addresses beside them; a top volume, with its own reset vector, "
        "would have its PEIMs relocated into RAM, which the emulated PC's Foundation does not do");
  }
  uint64_t base = user_base / kFlashGranule * kFlashGranule;
  if (k4GiB - base > kMostPflashBytes) {
    throw std::invalid_argument("its flash at " + capsule_sim::hex32(user_base) + " makes the emulated PC's flash " +
                                capsule_sim::hex(k4GiB - base) + " bytes (from " + capsule_sim::hex32(base) +
                                " to 4 GiB), more than the " + capsule_sim::hex(kMostPflashBytes) +
                                " bytes QEMU maps as pflash");
  }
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
  if (auto problem = check_input(input)) throw std::invalid_argument(*problem);
  // Unit 1, writable, from the base up to the code: the user's flash and the test firmware's
  // store; unit 0, read-only, the rest. Every PEIM runs with all of it mapped read-only.
  run.units = split_flash(flash.image, flash.peim_volume_offset);
  run.machine = run_machine(options, encode_input(input), run.units);
  run.run = foundation_run(run.machine.events);
  return run;
}

}  // namespace capsule_machine
