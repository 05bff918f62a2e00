// The warm-reset marker at MACHINE_RESET_MARKER, outside what a boot clears, and the reset.
#include "machine/reset_marker.h"

#include "machine/cpu.h"
#include "machine/memory_layout.h"

namespace {

MACHINE_RESET_MARKER_EVENT *Marker() { return reinterpret_cast<MACHINE_RESET_MARKER_EVENT *>(MACHINE_RESET_MARKER); }

UINT32 SignatureOf(MACHINE_RESET_KIND Kind) {
  return Kind == MachineResetAfterCut ? MACHINE_RESET_AFTER_CUT_SIGNATURE : MACHINE_RESET_SIGNATURE;
}

}  // namespace

MACHINE_RESET_KIND MachineTakeResetMarker() {
  MACHINE_RESET_MARKER_EVENT Found = *Marker();
  *Marker() = {0, 0};
  // Does the check word hold the signature's complement? Anything else is no marker.
  if (Found.Check != ~Found.Signature) return MachineResetNone;
  if (Found.Signature == MACHINE_RESET_SIGNATURE) return MachineResetForUpdate;
  if (Found.Signature == MACHINE_RESET_AFTER_CUT_SIGNATURE) return MachineResetAfterCut;
  return MachineResetNone;
}

VOID MachineLeaveResetMarker(MACHINE_RESET_KIND Kind) {
  UINT32 Signature = SignatureOf(Kind);
  *Marker() = {Signature, ~Signature};
}

[[noreturn]] VOID MachineResetThroughCf9() {
  constexpr UINT16 RESET_CONTROL_PORT = 0xCF9;
  constexpr UINT8 RESET_CPU_AND_SYSTEM = 0x06;
  IoWrite8(RESET_CONTROL_PORT, RESET_CPU_AND_SYSTEM);
  HaltForever();
}
