// Status code records of the PI standard and the one code the module reports.
#pragma once

#include "records/guid.h"

typedef UINT32 EFI_STATUS_CODE_TYPE;
typedef UINT32 EFI_STATUS_CODE_VALUE;

struct EFI_STATUS_CODE_DATA {
  UINT16 HeaderSize;
  UINT16 Size;
  EFI_GUID Type;
};
static_assert(sizeof(EFI_STATUS_CODE_DATA) == 20);
static_assert(offsetof(EFI_STATUS_CODE_DATA, Type) == 4);

inline constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_CODE = 0x00000002;
inline constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_MAJOR = 0x80000000;

inline constexpr EFI_STATUS_CODE_VALUE EFI_SOFTWARE_PEI_MODULE = 0x03030000;
inline constexpr EFI_STATUS_CODE_VALUE EFI_SW_PEIM_EC_INVALID_CAPSULE_DESCRIPTOR = 0x00001001;
