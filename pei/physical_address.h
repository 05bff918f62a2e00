// The one place where a 32-bit physical address becomes a pointer. In the firmware the
// address space is flat and this is the identity; a host build links the platform's own.
#pragma once

#include "records/base_types.h"

#if defined(CAPSULE_HANDOFF_FIRMWARE)
inline VOID *PhysicalAddressToPointer(UINT32 Address) { return reinterpret_cast<VOID *>(static_cast<UINTN>(Address)); }
#else
extern "C" VOID *PhysicalAddressToPointer(UINT32 Address);
#endif
