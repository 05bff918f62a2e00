// EFI_PEI_READ_ONLY_VARIABLE2_PPI: the PI standard's read service of the variable store in
// PEI. Its services take the PPI itself, not the PEI services pointer, as the older
// EFI_PEI_READ_ONLY_VARIABLE_PPI's do.
#pragma once

#include "pei/pei_services.h"

struct EFI_PEI_READ_ONLY_VARIABLE2_PPI;

typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_VARIABLE2)(const EFI_PEI_READ_ONLY_VARIABLE2_PPI *This,
                                                  const CHAR16 *VariableName, const EFI_GUID *VariableGuid,
                                                  UINT32 *Attributes, UINTN *DataSize, VOID *Data);
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_NEXT_VARIABLE_NAME2)(const EFI_PEI_READ_ONLY_VARIABLE2_PPI *This,
                                                            UINTN *VariableNameSize, CHAR16 *VariableName,
                                                            EFI_GUID *VariableGuid);

struct EFI_PEI_READ_ONLY_VARIABLE2_PPI {
  EFI_PEI_GET_VARIABLE2 GetVariable;
  EFI_PEI_GET_NEXT_VARIABLE_NAME2 NextVariableName;
};
static_assert(offsetof(EFI_PEI_READ_ONLY_VARIABLE2_PPI, GetVariable) == 0);
static_assert(offsetof(EFI_PEI_READ_ONLY_VARIABLE2_PPI, NextVariableName) == sizeof(VOID *));
static_assert(sizeof(EFI_PEI_READ_ONLY_VARIABLE2_PPI) == 2 * sizeof(VOID *));
