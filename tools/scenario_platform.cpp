// Setting up the application's part of a scenario on the host platform.
#include "tools/scenario_platform.h"

#include "records/capsule_update_variable.h"

namespace capsule_tool {

ScenarioPlatform::ScenarioPlatform(const capsule_sim::Scenario &scenario, const capsule_sim::Layout &layout)
    : Platform(scenario, layout) {
  if (scenario.variable) set_variable(CAPSULE_UPDATE_VARIABLE_NAME, CAPSULE_UPDATE_VARIABLE_VENDOR, *scenario.variable);
  set_handoff(scenario.handoff);
}

void ScenarioPlatform::set_handoff(std::optional<EFI_STATUS> answer) {
  capsule_sim::Scenario scenario;
  scenario.handoff = answer;
  SCENARIO_STAND_INS stand_ins = scenario_stand_ins(scenario);
  ScenarioStandInsInstall(foundation(), &stand_ins, &stand_ins_);
}

SCENARIO_STAND_INS scenario_stand_ins(const capsule_sim::Scenario &scenario) {
  return {scenario.handoff.has_value() ? 1u : 0u, scenario.handoff.value_or(EFI_SUCCESS)};
}

}  // namespace capsule_tool
