// The name of the PEI a priori file: a file whose raw section lists, by file name GUID, the
// PEIMs a PEI Foundation takes first, in that order.
#pragma once

#include "records/guid.h"

// {1B45CC0A-156A-428A-AF62-49864DA0E6E6}
inline constexpr EFI_GUID PEI_APRIORI_FILE_NAME_GUID = {
    0x1B45CC0A, 0x156A, 0x428A, {0xAF, 0x62, 0x49, 0x86, 0x4D, 0xA0, 0xE6, 0xE6}};
