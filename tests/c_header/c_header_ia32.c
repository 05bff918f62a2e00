/* pei/capsule_handoff_c.h as an IA32 C compiler lays it out, held at compile time to the sizes
 * and offsets the module's C++ records pin for IA32: the PPI one 4-byte pointer at offset 0,
 * EFI_STATUS 32 bits, EFI_GUID 16 bytes. Built with the image's compiler, freestanding. */
#include "pei/capsule_handoff_c.h"

#define HOLDS(name, condition) typedef char name[(condition) ? 1 : -1]

HOLDS(PpiIsOnePointer, sizeof(PEI_CAPSULE_HANDOFF_PPI) == 4 && offsetof(PEI_CAPSULE_HANDOFF_PPI, HandleCapsule) == 0);
HOLDS(StatusIs32Bits, sizeof(EFI_STATUS) == 4);
HOLDS(GuidIs16Bytes, sizeof(EFI_GUID) == 16 && offsetof(EFI_GUID, Data2) == 4 && offsetof(EFI_GUID, Data3) == 6 &&
                         offsetof(EFI_GUID, Data4) == 8);
HOLDS(Char16Is16Bits, sizeof(CHAR16) == 2);
HOLDS(UintnIs32Bits, sizeof(UINTN) == 4);
