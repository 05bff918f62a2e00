// The capsule descriptor list entry and the capsule header, as UEFI lays them out.
#pragma once

#include "records/base_types.h"
#include "records/guid.h"

// One entry of a descriptor list. Length 0 makes Union a ContinuationPointer to the next
// array; otherwise Union is the DataBlock holding Length bytes; a zero Union ends the list.
struct EFI_CAPSULE_BLOCK_DESCRIPTOR {
  UINT64 Length;
  union {
    EFI_PHYSICAL_ADDRESS DataBlock;
    EFI_PHYSICAL_ADDRESS ContinuationPointer;
  } Union;
};
static_assert(sizeof(EFI_CAPSULE_BLOCK_DESCRIPTOR) == 16);
static_assert(offsetof(EFI_CAPSULE_BLOCK_DESCRIPTOR, Length) == 0);
static_assert(offsetof(EFI_CAPSULE_BLOCK_DESCRIPTOR, Union) == 8);

struct EFI_CAPSULE_HEADER {
  EFI_GUID CapsuleGuid;
  UINT32 HeaderSize;
  UINT32 Flags;
  UINT32 CapsuleImageSize;
};
static_assert(sizeof(EFI_CAPSULE_HEADER) == 28);
static_assert(offsetof(EFI_CAPSULE_HEADER, CapsuleGuid) == 0);
static_assert(offsetof(EFI_CAPSULE_HEADER, HeaderSize) == 16);
static_assert(offsetof(EFI_CAPSULE_HEADER, Flags) == 20);
static_assert(offsetof(EFI_CAPSULE_HEADER, CapsuleImageSize) == 24);

// The part of a capsule header that the list check reads: the GUID, HeaderSize and Flags.
inline constexpr UINT32 CAPSULE_HEADER_BYTES_READ = offsetof(EFI_CAPSULE_HEADER, Flags) + sizeof(UINT32);

inline constexpr UINT32 CAPSULE_FLAGS_PERSIST_ACROSS_RESET = 0x00010000;
inline constexpr UINT32 CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE = 0x00020000;
inline constexpr UINT32 CAPSULE_FLAGS_INITIATE_RESET = 0x00040000;
