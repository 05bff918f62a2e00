// The hand-off stand-in: each call of HandleCapsule is recorded as a call of the hand-off
// PPI's first function, with the capsule it receives and the first bytes there, and answers
// what the scenario says.
#include "scenario/stand_ins.h"

namespace {

// The state whose interface the Foundation holds: the installed hand-off PPI whose service
// is this one.
const SCENARIO_STAND_IN_STATE *StateOf(const PEI_FOUNDATION *Foundation);

// HandleCapsule's place in PEI_CAPSULE_HANDOFF_PPI.
constexpr UINT8 HANDLE_CAPSULE_FUNCTION = 0;

EFI_STATUS EFIAPI HandleCapsule(const EFI_PEI_SERVICES **PeiServices, UINT32 CapsuleBase) {
  PEI_FOUNDATION *Foundation = PeiFoundationOpenService(PeiServices, &PeiServices);
  const SCENARIO_STAND_IN_STATE *State = StateOf(Foundation);
  EFI_STATUS Answer = State == nullptr ? EFI_NOT_READY : State->HandoffAnswer;
  FOUNDATION_PPI_ARGUMENT Capsule = {CapsuleBase, static_cast<UINT8>(FOUNDATION_VALUE_KIND::Address), 0, 0, 0, {}};
  return PeiFoundationTracePpiCall(Foundation, &gPeiCapsuleHandoffPpiGuid, HANDLE_CAPSULE_FUNCTION, &Capsule, 1,
                                    Answer);
}

// A PEIM may have installed any descriptor: each is reached past the guard.
template <typename T>
T Reached(const PEI_FOUNDATION *Foundation, const T *Pointer) {
  Foundation->Port.Guard(Foundation->Port.Context, Pointer, sizeof(T), FALSE);
  return *Pointer;
}

const SCENARIO_STAND_IN_STATE *StateOf(const PEI_FOUNDATION *Foundation) {
  for (UINT32 Index = 0; Index < Foundation->PpiCount; Index++) {
    EFI_PEI_PPI_DESCRIPTOR Descriptor = Reached(Foundation, Foundation->Ppis[Index]);
    if (Descriptor.Ppi == nullptr) continue;
    // The interface is the first member of the state, whose own descriptor names its own GUID.
    const auto *State = static_cast<const SCENARIO_STAND_IN_STATE *>(Descriptor.Ppi);
    if (Reached(Foundation, &State->HandoffPpi).HandleCapsule == HandleCapsule && Descriptor.Guid == &State->HandoffGuid) {
      return State;
    }
  }
  return nullptr;
}

}  // namespace

VOID ScenarioStandInsInstall(PEI_FOUNDATION *Foundation, const SCENARIO_STAND_INS *StandIns,
                             SCENARIO_STAND_IN_STATE *State) {
  PeiFoundationRemovePpi(Foundation, &gPeiCapsuleHandoffPpiGuid);
  if (StandIns->HandoffInstalled == 0) return;
  State->HandoffPpi.HandleCapsule = HandleCapsule;
  State->HandoffAnswer = StandIns->HandoffAnswer;
  State->HandoffGuid = gPeiCapsuleHandoffPpiGuid;
  State->HandoffDescriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &State->HandoffGuid,
                              &State->HandoffPpi};
  PeiFoundationInstallPpi(Foundation, &State->HandoffDescriptor);
}
