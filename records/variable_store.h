// The authenticated variable store kept in the NV-data volume: its header and the header
// of each variable in it.
#pragma once

#include "records/base_types.h"
#include "records/guid.h"

// {AAF32C78-947B-439A-A180-2E144EC37792}: the signature of a store of authenticated
// variable headers.
inline constexpr EFI_GUID EFI_AUTHENTICATED_VARIABLE_GUID = {
    0xAAF32C78, 0x947B, 0x439A, {0xA1, 0x80, 0x2E, 0x14, 0x4E, 0xC3, 0x77, 0x92}};

inline constexpr UINT8 VARIABLE_STORE_FORMATTED = 0x5A;
inline constexpr UINT8 VARIABLE_STORE_HEALTHY = 0xFE;

struct VARIABLE_STORE_HEADER {
  EFI_GUID Signature;
  UINT32 Size;
  UINT8 Format;
  UINT8 State;
  UINT16 Reserved;
  UINT32 Reserved1;
};
static_assert(sizeof(VARIABLE_STORE_HEADER) == 28);
static_assert(offsetof(VARIABLE_STORE_HEADER, Size) == 16);
static_assert(offsetof(VARIABLE_STORE_HEADER, Format) == 20);
static_assert(offsetof(VARIABLE_STORE_HEADER, State) == 21);
static_assert(offsetof(VARIABLE_STORE_HEADER, Reserved1) == 24);

struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);
static_assert(offsetof(EFI_TIME, Nanosecond) == 8 && offsetof(EFI_TIME, TimeZone) == 12);

inline constexpr UINT16 VARIABLE_DATA = 0x55AA;

// States are cleared bit by bit as a variable is written and later replaced.
inline constexpr UINT8 VAR_IN_DELETED_TRANSITION = 0xFE;
inline constexpr UINT8 VAR_DELETED = 0xFD;
inline constexpr UINT8 VAR_HEADER_VALID_ONLY = 0x7F;
inline constexpr UINT8 VAR_ADDED = 0x3F;
// Added, and being replaced by a newer copy: live until the newer copy is added.
inline constexpr UINT8 VAR_ADDED_IN_DELETED_TRANSITION = VAR_ADDED & VAR_IN_DELETED_TRANSITION;

inline constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x00000001;
inline constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x00000002;
inline constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x00000004;

// Each variable: this header at a 4-byte boundary, its zero-ended UTF-16 name of NameSize
// bytes, then DataSize bytes of data. Packed: the record is 60 bytes, though it holds a
// UINT64.
#pragma pack(push, 1)
struct AUTHENTICATED_VARIABLE_HEADER {
  UINT16 StartId;
  UINT8 State;
  UINT8 Reserved;
  UINT32 Attributes;
  UINT64 MonotonicCount;
  EFI_TIME TimeStamp;
  UINT32 PubKeyIndex;
  UINT32 NameSize;
  UINT32 DataSize;
  EFI_GUID VendorGuid;
};
#pragma pack(pop)
static_assert(sizeof(AUTHENTICATED_VARIABLE_HEADER) == 60);
static_assert(offsetof(AUTHENTICATED_VARIABLE_HEADER, State) == 2);
static_assert(offsetof(AUTHENTICATED_VARIABLE_HEADER, Attributes) == 4);
static_assert(offsetof(AUTHENTICATED_VARIABLE_HEADER, MonotonicCount) == 8);
static_assert(offsetof(AUTHENTICATED_VARIABLE_HEADER, TimeStamp) == 16);
static_assert(offsetof(AUTHENTICATED_VARIABLE_HEADER, PubKeyIndex) == 32);
static_assert(offsetof(AUTHENTICATED_VARIABLE_HEADER, NameSize) == 36);
static_assert(offsetof(AUTHENTICATED_VARIABLE_HEADER, DataSize) == 40);
static_assert(offsetof(AUTHENTICATED_VARIABLE_HEADER, VendorGuid) == 44);
