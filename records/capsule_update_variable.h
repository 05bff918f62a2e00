// The update variable, "CapsuleUpdateData" of EFI_CAPSULE_VENDOR_GUID, whose value names the
// first descriptor of the update capsule's list: its name and vendor for the host side (the
// scenario layer, the flash writers, the tools). The module keeps a constant of its own, as
// firmware does.
#pragma once

#include "records/guid.h"

inline constexpr CHAR16 CAPSULE_UPDATE_VARIABLE_NAME[] = u"CapsuleUpdateData";
inline constexpr const EFI_GUID &CAPSULE_UPDATE_VARIABLE_VENDOR = EFI_CAPSULE_VENDOR_GUID;
