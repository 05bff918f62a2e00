// The scenario layer's platform: the host's port of the Foundation set up for a scenario, with
// the application's part given through the Foundation's ordinary interfaces: the update
// variable, when the scenario gives it, and the stand-in hand-off PPI answering as the
// scenario says (tools/stand_ins), installed after the platform's own PPIs.
#pragma once

#include <optional>

#include "sim/platform.h"
#include "tools/stand_ins.h"

namespace capsule_tool {

class ScenarioPlatform : public capsule_sim::Platform {
 public:
  explicit ScenarioPlatform(const capsule_sim::Scenario &scenario = {}, const capsule_sim::Layout &layout = {});

  // What HandleCapsule answers, or no hand-off PPI.
  void set_handoff(std::optional<EFI_STATUS> answer);

 private:
  SCENARIO_STAND_IN_STATE stand_ins_ = {};
};

// The stand-ins a scenario asks for, as the emulated PC's input carries them.
SCENARIO_STAND_INS scenario_stand_ins(const capsule_sim::Scenario &scenario);

}  // namespace capsule_tool
