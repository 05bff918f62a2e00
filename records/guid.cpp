// The GUID equality test shared by the list check and the capsule-kind test.
#include "records/guid.h"

#include "records/unaligned.h"

extern "C" BOOLEAN EFIAPI CompareGuid(const EFI_GUID *First, const EFI_GUID *Second) {
  // Unaligned word reads: a capsule image handed over by an earlier module may sit anywhere.
  const UINT8 *Left = reinterpret_cast<const UINT8 *>(First);
  const UINT8 *Right = reinterpret_cast<const UINT8 *>(Second);
  UINT32 Difference = 0;
  for (UINT32 Offset = 0; Offset < sizeof(EFI_GUID); Offset += sizeof(UINT32)) {
    Difference |= ReadUnaligned32(Left + Offset) ^ ReadUnaligned32(Right + Offset);
  }
  return Difference == 0 ? TRUE : FALSE;
}
