// The Foundation's EFI_PEI_READ_ONLY_VARIABLE2_PPI, the PI standard's read-only variable PPI,
// over the same variables as its older EFI_PEI_READ_ONLY_VARIABLE_PPI: the given ones first,
// then each store, read through the flash readers. Its reads are traced as the older PPI's
// are (GetVariable, GetNextVariableName), for they are the same reads of the same store.
#pragma once

#include "pei/read_only_variable2_ppi.h"

struct PEI_FOUNDATION;

// Fills the PPI's two services; called once as the Foundation fills its tables.
VOID PeiFoundationFillVariable2Ppi(EFI_PEI_READ_ONLY_VARIABLE2_PPI *Ppi);
