// The capsule hand-off PEIM's entry point: the one function a firmware build exports.
#pragma once

#include "pei/pei_services.h"

// Runs once on every boot. On a flash-update boot it finds the update capsule (through an
// existing capsule HOB or the "CapsuleUpdateData" variable), copies and publishes a
// single-block capsule, and hands a capsule of the EFI_CAPSULE_GUID kind to
// PEI_CAPSULE_HANDOFF_PPI; if that service refuses it, the boot goes on as an ordinary one.
extern "C" EFI_STATUS EFIAPI CapsuleHandoffPeimEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                                     const EFI_PEI_SERVICES **PeiServices);
