// The hand-off stand-in: HandleCapsule is recorded as the Foundation's own services are, with
// the first bytes at the capsule it receives, and answers what the scenario says.
#include "scenario/stand_ins.h"

namespace {

// The state whose interface the Foundation holds: the installed hand-off PPI whose service
// is this one.
const SCENARIO_STAND_IN_STATE *StateOf(const PEI_FOUNDATION *Foundation);

EFI_STATUS EFIAPI HandleCapsule(const EFI_PEI_SERVICES **PeiServices, UINT32 CapsuleBase) {
  PEI_FOUNDATION *Foundation = PeiFoundationOpenService(PeiServices, &PeiServices);
  PeiFoundationAddNumber(Foundation, FOUNDATION_FIELD::CapsuleBase, FOUNDATION_VALUE_KIND::Address, CapsuleBase);
  UINT32 Call = PeiFoundationTraceCall(Foundation, FOUNDATION_SERVICE::HandleCapsule);
  FOUNDATION_BYTES_AT_EVENT Handoff = PeiFoundationBytesAt(Foundation, CapsuleBase, CapsuleBase);
  PeiFoundationWriteEvent(Foundation, FOUNDATION_EVENT_HANDOFF, &Handoff, sizeof(Handoff));
  const SCENARIO_STAND_IN_STATE *State = StateOf(Foundation);
  EFI_STATUS Answer = State == nullptr ? EFI_NOT_READY : State->HandoffAnswer;
  return PeiFoundationFinish(Foundation, Call, FOUNDATION_SERVICE::HandleCapsule, Answer);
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
