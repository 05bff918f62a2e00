// Hand-off block records of the PI standard that the module reads or creates, and the
// handoff information table that opens every HOB list.
#pragma once

#include "records/base_types.h"
#include "records/boot_mode.h"
#include "records/guid.h"

// Models a HOB list as byte-exact records placed one after another in memory. A reader starts at
// the handoff table, picks a record's structure by HobType and adds HobLength to reach the next,
// until the end-of-list type appears. The asserts hold the layouts steady, since separately built
// firmware stages share these bytes.
inline constexpr UINT16 EFI_HOB_TYPE_HANDOFF = 0x0001;
inline constexpr UINT16 EFI_HOB_TYPE_MEMORY_ALLOCATION = 0x0002;
inline constexpr UINT16 EFI_HOB_TYPE_RESOURCE_DESCRIPTOR = 0x0003;
inline constexpr UINT16 EFI_HOB_TYPE_GUID_EXTENSION = 0x0004;
inline constexpr UINT16 EFI_HOB_TYPE_FV = 0x0005;
inline constexpr UINT16 EFI_HOB_TYPE_CPU = 0x0006;
inline constexpr UINT16 EFI_HOB_TYPE_MEMORY_POOL = 0x0007;
inline constexpr UINT16 EFI_HOB_TYPE_UEFI_CAPSULE = 0x0008;
// Marks a record that no longer carries data; a list walk still needs its HobLength to step past
// it.
inline constexpr UINT16 EFI_HOB_TYPE_UNUSED = 0xFFFE;
inline constexpr UINT16 EFI_HOB_TYPE_END_OF_HOB_LIST = 0xFFFF;

struct EFI_HOB_GENERIC_HEADER {
  UINT16 HobType;
  // Counts the whole record, this header included: 24 for a CAPSULE_VOLUME_HOB, 48 for an
  // EFI_HOB_MEMORY_ALLOCATION.
  UINT16 HobLength;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8);
static_assert(offsetof(EFI_HOB_GENERIC_HEADER, HobType) == 0);
static_assert(offsetof(EFI_HOB_GENERIC_HEADER, HobLength) == 2);
static_assert(offsetof(EFI_HOB_GENERIC_HEADER, Reserved) == 4);

// Describes a capsule image that lies whole in memory.
struct CAPSULE_VOLUME_HOB {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
};
static_assert(sizeof(CAPSULE_VOLUME_HOB) == 24);
static_assert(offsetof(CAPSULE_VOLUME_HOB, Header) == 0);
static_assert(offsetof(CAPSULE_VOLUME_HOB, BaseAddress) == 8);
static_assert(offsetof(CAPSULE_VOLUME_HOB, Length) == 16);

// What the Foundation records for each run of pages it hands out.
struct EFI_HOB_MEMORY_ALLOCATION_HEADER {
  EFI_GUID Name;
  EFI_PHYSICAL_ADDRESS MemoryBaseAddress;
  // In bytes, not pages: two 4 KiB pages are recorded as 0x2000.
  UINT64 MemoryLength;
  EFI_MEMORY_TYPE MemoryType;
  // Fills bytes 36 to 39, so the size is 40 even where a UINT64 needs only 4-byte alignment, as on
  // IA32.
  UINT8 Reserved[4];
};
static_assert(sizeof(EFI_HOB_MEMORY_ALLOCATION_HEADER) == 40);
static_assert(offsetof(EFI_HOB_MEMORY_ALLOCATION_HEADER, MemoryBaseAddress) == 16);
static_assert(offsetof(EFI_HOB_MEMORY_ALLOCATION_HEADER, MemoryLength) == 24);
static_assert(offsetof(EFI_HOB_MEMORY_ALLOCATION_HEADER, MemoryType) == 32);

struct EFI_HOB_MEMORY_ALLOCATION {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_HOB_MEMORY_ALLOCATION_HEADER AllocDescriptor;
};
static_assert(sizeof(EFI_HOB_MEMORY_ALLOCATION) == 48);
static_assert(offsetof(EFI_HOB_MEMORY_ALLOCATION, AllocDescriptor) == 8);

// The first HOB of every HOB list (PHIT).
struct EFI_HOB_HANDOFF_INFO_TABLE {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  // With Version it fills bytes 8 to 15, so the 64-bit addresses start at 16 with no hidden
  // padding.
  EFI_BOOT_MODE BootMode;
  EFI_PHYSICAL_ADDRESS EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryTop;
  // Free memory runs from here up to EfiFreeMemoryTop. The HOB list grows upward, so adding a
  // record moves this field and EfiEndOfHobList.
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiEndOfHobList;
};
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 56);
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, Version) == 8);
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, BootMode) == 12);
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryTop) == 16);
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList) == 48);

inline constexpr UINT32 EFI_HOB_HANDOFF_TABLE_VERSION = 0x0009;
