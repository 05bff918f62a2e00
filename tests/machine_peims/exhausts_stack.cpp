// A stand-in PEIM for the emulated-PC tests only: it recurses until its stack runs into the
// unmapped guard page below it, where no exception frame can be pushed: a double fault, which
// the test firmware's own task must report instead of a silent triple fault.
#include "pei/pei_services.h"

namespace {

// Far deeper than any stack of the test firmware: the limit is never reached.
constexpr UINT32 DEPTH_LIMIT = 1u << 20;

UINT32 Descend(volatile UINT8 *Above, UINT32 Depth) {
  if (Depth == DEPTH_LIMIT) return 0;
  volatile UINT8 Frame[256];
  Frame[0] = static_cast<UINT8>(Depth);
  Frame[255] = Above == nullptr ? 0 : Above[0];
  return Descend(Frame, Depth + 1) + Frame[255];
}

}  // namespace

extern "C" EFI_STATUS EFIAPI StandInEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES **) {
  return Descend(nullptr, 0) == 0 ? EFI_SUCCESS : EFI_LOAD_ERROR;
}
