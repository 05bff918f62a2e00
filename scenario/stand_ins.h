// The scenario layer's stand-ins for what the module's platform would give it, handed to the
// Foundation through its ordinary interfaces: a PEI_CAPSULE_HANDOFF_PPI that answers as the
// scenario says, installed after the platform's own PPIs. Freestanding, so that the host
// simulator and the emulated PC's test firmware install the very same stand-in.
#pragma once

#include "foundation/foundation.h"
#include "pei/capsule_handoff_ppi.h"

// What a scenario asks of its stand-ins, as the emulated PC's input carries it whole.
struct SCENARIO_STAND_INS {
  UINT32 HandoffInstalled;  // 0: no hand-off PPI
  UINT32 HandoffAnswer;     // what HandleCapsule returns
};
static_assert(sizeof(SCENARIO_STAND_INS) == 8);

// Where the stand-ins live while they are installed: the caller's, where a PEIM may read
// the PPI, its descriptor and the GUID the descriptor names.
struct SCENARIO_STAND_IN_STATE {
  PEI_CAPSULE_HANDOFF_PPI HandoffPpi;
  EFI_PEI_PPI_DESCRIPTOR HandoffDescriptor;
  EFI_GUID HandoffGuid;
  EFI_STATUS HandoffAnswer;
};

// Installs the stand-ins the scenario asks for (replacing any installed before from State).
VOID ScenarioStandInsInstall(PEI_FOUNDATION *Foundation, const SCENARIO_STAND_INS *StandIns,
                             SCENARIO_STAND_IN_STATE *State);
