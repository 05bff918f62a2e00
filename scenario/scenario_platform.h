// The scenario layer's platform: the host's port of the Foundation set up for a scenario, with
// the application's part given through the Foundation's ordinary interfaces: the update
// variable, when the scenario gives it, and the stand-in hand-off PPI answering as the
// scenario says (scenario/stand_ins), installed after the platform's own PPIs.
#pragma once

#include <optional>

#include "sim/platform.h"
#include "scenario/scenario.h"
#include "scenario/stand_ins.h"

namespace capsule_tool {

class ScenarioPlatform : public capsule_sim::Platform {
 public:
  explicit ScenarioPlatform(const Scenario &scenario = {}, const capsule_sim::Layout &layout = {});

  using capsule_sim::Platform::place;
  // The bytes of a region, whatever form the scenario gave them in.
  void place(const MemoryRegion &region) { place(region.address, region_bytes(region)); }
  // What HandleCapsule answers, or no hand-off PPI.
  void set_handoff(std::optional<EFI_STATUS> answer);

 private:
  // In the page a PEIM reads the platform from.
  SCENARIO_STAND_IN_STATE *stand_ins_;
};

// The stand-ins a scenario asks for, as the emulated PC's input carries them.
SCENARIO_STAND_INS scenario_stand_ins(const Scenario &scenario);

}  // namespace capsule_tool
