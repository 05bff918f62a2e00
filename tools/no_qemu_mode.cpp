// capsule-handoff-sim --qemu in a build without the emulated-PC test firmware: refused in one line.
#include "tools/simulator.h"

namespace capsule_handoff_sim {

namespace {

[[noreturn]] void no_emulated_pc() {
  throw BadInput{"--qemu: this build has no emulated-PC test firmware (the default preset builds it)"};
}

}  // namespace

std::optional<int> run_on_qemu(const Options &, const Loaded &, unsigned, capsule_tool::ScenarioPlatform &,
                               RunState &) {
  no_emulated_pc();
}

void ask_for_boot_first(const Options &, const Loaded &, unsigned) {}

std::optional<int> run_flash_on_qemu(const Options &, const Loaded &, const capsule_sim::Dispatcher &, unsigned,
                                     capsule_tool::ScenarioPlatform &, RunState &) {
  no_emulated_pc();
}

std::optional<int> run_as_os(const Options &, const Loaded &, const capsule_tool::Scenario &,
                             const std::vector<uint8_t> &, unsigned, capsule_sim::Platform &, RunState &) {
  no_emulated_pc();
}

}  // namespace capsule_handoff_sim
