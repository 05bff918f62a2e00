// The parts the entry point is built from, for the module's own sources and its tests;
// a firmware build exports none of them.
#pragma once

#include "pei/pei_services.h"

// Creates a capsule HOB over Length bytes at BaseAddress. On an error from CreateHob,
// returns it and writes nothing.
extern "C" EFI_STATUS EFIAPI PublishCapsuleHob(const EFI_PEI_SERVICES **PeiServices, EFI_PHYSICAL_ADDRESS BaseAddress,
                                               UINT64 Length);

// Walks the descriptor list at BlockList once: EFI_SUCCESS when the walk reaches an end
// entry, EFI_VOLUME_CORRUPTED when the list is malformed (reported as a status code when
// the fault is in the list's structure rather than in the first capsule's header).
extern "C" EFI_STATUS EFIAPI CheckCapsuleBlockList(const EFI_PEI_SERVICES **PeiServices, UINT32 BlockList);

// CompareGuid against EFI_CAPSULE_GUID: the test of the list check and of the hand-off.
bool IsCapsuleGuid(const EFI_GUID *Guid);
