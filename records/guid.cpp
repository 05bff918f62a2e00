// The GUID equality test shared by the list check and the capsule-kind test.
#include "records/guid.h"

extern "C" BOOLEAN EFIAPI CompareGuid(const EFI_GUID *First, const EFI_GUID *Second) {
  // Bytes, not words: a capsule image handed over by an earlier module may be unaligned.
  const UINT8 *Left = reinterpret_cast<const UINT8 *>(First);
  const UINT8 *Right = reinterpret_cast<const UINT8 *>(Second);
  UINT8 Difference = 0;
  for (UINT32 Index = 0; Index < sizeof(EFI_GUID); Index++) {
    Difference |= static_cast<UINT8>(Left[Index] ^ Right[Index]);
  }
  return Difference == 0 ? TRUE : FALSE;
}
