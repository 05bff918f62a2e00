// A stand-in PEIM for the emulated-PC tests only: it takes the PEI services pointer from the
// four bytes below the IDT base, as IA-32 PEIMs may, and checks it against what its entry
// received; then it calls a service through each and one slot the Foundation leaves unsupported.
#include "pei/foundation_services.h"

namespace {

struct __attribute__((packed)) IDT_REGISTER {
  UINT16 Limit;
  UINT32 Base;
};

const EFI_PEI_SERVICES **ServicesBelowIdt() {
  IDT_REGISTER Idtr;
  __asm__ volatile("sidt %0" : "=m"(Idtr));
  return reinterpret_cast<const EFI_PEI_SERVICES **>(Idtr.Base - sizeof(UINT32));
}

}  // namespace

extern "C" EFI_STATUS EFIAPI StandInEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES **PeiServices) {
  const EFI_PEI_SERVICES **Below = ServicesBelowIdt();
  if (Below != PeiServices || *Below != *PeiServices) return EFI_INCOMPATIBLE_VERSION;
  EFI_BOOT_MODE Mode = 0;
  (*PeiServices)->GetBootMode(PeiServices, &Mode);
  (*Below)->GetBootMode(Below, &Mode);
  const PEI_FOUNDATION_SERVICES *Table = reinterpret_cast<const PEI_FOUNDATION_SERVICES *>(*Below);
  EFI_PEI_FV_HANDLE Volume = nullptr;
  return Table->FfsFindNextVolume(Below, 0, &Volume) == EFI_UNSUPPORTED ? EFI_SUCCESS : EFI_LOAD_ERROR;
}
