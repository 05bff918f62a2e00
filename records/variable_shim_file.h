// The name of the variable-PPI shim's FFS file: the GUID a firmware volume knows it by.
#pragma once

#include "records/guid.h"

// {8A9BA00E-6F9D-4B2F-B4FE-13DC5BE74C1B}: the file name GUID of VariableShimPei.
inline constexpr EFI_GUID gVariableShimPeiFileGuid = {
    0x8A9BA00E, 0x6F9D, 0x4B2F, {0xB4, 0xFE, 0x13, 0xDC, 0x5B, 0xE7, 0x4C, 0x1B}};
