// The name of the module's own FFS file: the GUID a firmware volume knows it by.
#pragma once

#include "records/guid.h"

// {C985EBD2-EEB7-41A7-A877-66BA19942AB1}: the file name GUID of CapsuleHandoffPei.
inline constexpr EFI_GUID gCapsuleHandoffPeiFileGuid = {
    0xC985EBD2, 0xEEB7, 0x41A7, {0xA8, 0x77, 0x66, 0xBA, 0x19, 0x94, 0x2A, 0xB1}};
