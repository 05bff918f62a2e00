// EFI_PEI_READ_ONLY_VARIABLE_PPI: the variable store's read service in PEI.
#pragma once

#include "pei/pei_services.h"

// Lets PEI code read UEFI variables, one by name and vendor GUID or all in turn by name.
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_VARIABLE)(const EFI_PEI_SERVICES **PeiServices, const CHAR16 *VariableName,
                                                 const EFI_GUID *VendorGuid, UINT32 *Attributes, UINTN *DataSize,
                                                 VOID *Data);
// The name and GUID are both input and output: each call replaces the previous variable's with the
// next one's.
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_NEXT_VARIABLE_NAME)(const EFI_PEI_SERVICES **PeiServices,
                                                           UINTN *VariableNameSize, CHAR16 *VariableName,
                                                           EFI_GUID *VendorGuid);

struct EFI_PEI_READ_ONLY_VARIABLE_PPI {
  EFI_PEI_GET_VARIABLE GetVariable;
  EFI_PEI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
};
// Two pointers, GetVariable first.
static_assert(offsetof(EFI_PEI_READ_ONLY_VARIABLE_PPI, GetNextVariableName) == sizeof(VOID *));
