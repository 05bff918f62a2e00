// A stand-in PEIM for the emulated-PC tests only: it writes to its own initialised data, which
// lies in flash when the PEIM runs in place, so the guard must report a write to flash there.
#include "pei/pei_services.h"

namespace {
volatile UINT32 RunCount = 1;  // in .data, which in place is flash
}

extern "C" EFI_STATUS EFIAPI StandInEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES **) {
  RunCount = RunCount + 1;
  return EFI_SUCCESS;
}
