// A stand-in PEIM for the emulated-PC tests only: it never returns, so the host's watchdog ends
// the run.
#include "pei/pei_services.h"

extern "C" EFI_STATUS EFIAPI StandInEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES **) {
  for (;;) __asm__ volatile("pause");
}
