// Setting up the application's part of a scenario on the host platform.
#include "scenario/scenario_platform.h"

#include "records/capsule_update_variable.h"

namespace capsule_tool {

ScenarioPlatform::ScenarioPlatform(const Scenario &scenario, const capsule_sim::Layout &layout)
    : Platform(layout, scenario.guarded, scenario.boot_mode),
      stand_ins_(static_cast<SCENARIO_STAND_IN_STATE *>(interface_bytes(sizeof(SCENARIO_STAND_IN_STATE)))) {
  for (const MemoryRegion &region : scenario.memory) place(region);
  for (const capsule_sim::HobEntry &hob : scenario.hobs) insert_hob(hob);
  if (!scenario.memory_discovered) set_memory_discovered(false);
  if (!scenario.variable_ppi) set_variable_ppi(false);
  if (scenario.variable2_ppi) set_variable2_ppi(true);
  for (const auto &[service, status] : scenario.fail) fail(service, status);
  if (scenario.variable) set_variable(CAPSULE_UPDATE_VARIABLE_NAME, CAPSULE_UPDATE_VARIABLE_VENDOR, *scenario.variable);
  set_handoff(scenario.handoff);
}

void ScenarioPlatform::set_handoff(std::optional<EFI_STATUS> answer) {
  Scenario scenario;
  scenario.handoff = answer;
  SCENARIO_STAND_INS stand_ins = scenario_stand_ins(scenario);
  ScenarioStandInsInstall(foundation(), &stand_ins, stand_ins_);
  publish(reinterpret_cast<const void *>(stand_ins_->HandoffPpi.HandleCapsule));
}

SCENARIO_STAND_INS scenario_stand_ins(const Scenario &scenario) {
  return {scenario.handoff.has_value() ? 1u : 0u, scenario.handoff.value_or(EFI_SUCCESS)};
}

}  // namespace capsule_tool
