// The variable-PPI shim's entry point: the one function a firmware build of the shim exports.
// On a platform that installs only EFI_PEI_READ_ONLY_VARIABLE2_PPI, the shim installs the
// older EFI_PEI_READ_ONLY_VARIABLE_PPI over it, so that a PEIM written for the older PPI
// (the capsule hand-off module) reads the same variables.
#pragma once

#include "pei/pei_services.h"

// Locates EFI_PEI_READ_ONLY_VARIABLE2_PPI and installs EFI_PEI_READ_ONLY_VARIABLE_PPI, whose
// services pass every call through to it. The status of LocatePpi when the newer PPI is
// absent (its dependency expression keeps it from being dispatched then), else InstallPpi's.
extern "C" EFI_STATUS EFIAPI VariableShimPeimEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                                   const EFI_PEI_SERVICES **PeiServices);
