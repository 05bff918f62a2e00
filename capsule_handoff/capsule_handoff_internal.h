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

struct SINGLE_DATA_BLOCK {
  UINT32 Address;
  UINT32 Length;
};

// Counts the data entries of a list that passed CheckCapsuleBlockList: EFI_SUCCESS with
// Block set when the list holds exactly one data block, of a length that is not 0 in its
// low 32 bits, that can be copied whole below 4 GiB; EFI_NOT_FOUND otherwise.
EFI_STATUS FindSingleDataBlock(UINT32 BlockList, SINGLE_DATA_BLOCK &Block);
