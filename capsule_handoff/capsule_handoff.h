// The capsule hand-off PEIM: its entry point and the services it is built from.
#pragma once

#include "pei/pei_services.h"

// Runs once on every boot. On a flash-update boot it finds the update capsule (through an
// existing capsule HOB or the "CapsuleUpdateData" variable), copies and publishes a
// single-block capsule, and hands a capsule of the EFI_CAPSULE_GUID kind to
// PEI_CAPSULE_HANDOFF_PPI; if that service refuses it, the boot goes on as an ordinary one.
extern "C" EFI_STATUS EFIAPI CapsuleHandoffPeimEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                                     const EFI_PEI_SERVICES **PeiServices);

// Creates a capsule HOB over Length bytes at BaseAddress. On an error from CreateHob,
// returns it and writes nothing.
extern "C" EFI_STATUS EFIAPI PublishCapsuleHob(const EFI_PEI_SERVICES **PeiServices, EFI_PHYSICAL_ADDRESS BaseAddress,
                                               UINT64 Length);

// Walks the descriptor list at BlockList once: EFI_SUCCESS when the walk reaches an end
// entry, EFI_VOLUME_CORRUPTED when the list is malformed (reported as a status code when
// the fault is in the list's structure rather than in the first capsule's header).
extern "C" EFI_STATUS EFIAPI CheckCapsuleBlockList(const EFI_PEI_SERVICES **PeiServices, UINT32 BlockList);
