// The firmware volume header, its block map and extended header, and the GUIDs that
// name what a volume holds, as PI lays them out.
#pragma once

#include "records/base_types.h"
#include "records/guid.h"

// "_FVH", read as a little-endian UINT32.
inline constexpr UINT32 EFI_FVH_SIGNATURE = 0x4856465F;
inline constexpr UINT8 EFI_FVH_REVISION = 0x02;

// The attribute bit that says erased flash reads as ones.
inline constexpr UINT32 EFI_FVB2_ERASE_POLARITY = 0x00000800;
// The bits firmware sets for a volume it reads in place: read enabled and read status,
// memory mapped, sticky write, erase polarity 1, and 8-byte alignment.
inline constexpr UINT32 EFI_FVB2_READ_DISABLED_CAP = 0x00000001;
inline constexpr UINT32 EFI_FVB2_READ_ENABLED_CAP = 0x00000002;
inline constexpr UINT32 EFI_FVB2_READ_STATUS = 0x00000004;
inline constexpr UINT32 EFI_FVB2_WRITE_DISABLED_CAP = 0x00000008;
inline constexpr UINT32 EFI_FVB2_WRITE_ENABLED_CAP = 0x00000010;
inline constexpr UINT32 EFI_FVB2_WRITE_STATUS = 0x00000020;
inline constexpr UINT32 EFI_FVB2_LOCK_CAP = 0x00000040;
inline constexpr UINT32 EFI_FVB2_LOCK_STATUS = 0x00000080;
inline constexpr UINT32 EFI_FVB2_STICKY_WRITE = 0x00000200;
inline constexpr UINT32 EFI_FVB2_MEMORY_MAPPED = 0x00000400;
inline constexpr UINT32 EFI_FVB2_READ_LOCK_CAP = 0x00001000;
inline constexpr UINT32 EFI_FVB2_READ_LOCK_STATUS = 0x00002000;
inline constexpr UINT32 EFI_FVB2_WRITE_LOCK_CAP = 0x00004000;
inline constexpr UINT32 EFI_FVB2_WRITE_LOCK_STATUS = 0x00008000;
inline constexpr UINT32 EFI_FVB2_ALIGNMENT = 0x001F0000;
inline constexpr UINT32 EFI_FVB2_ALIGNMENT_8 = 0x00030000;

struct EFI_FV_BLOCK_MAP_ENTRY {
  UINT32 NumBlocks;
  UINT32 Length;
};
static_assert(sizeof(EFI_FV_BLOCK_MAP_ENTRY) == 8);
static_assert(offsetof(EFI_FV_BLOCK_MAP_ENTRY, NumBlocks) == 0 && offsetof(EFI_FV_BLOCK_MAP_ENTRY, Length) == 4);

struct EFI_FIRMWARE_VOLUME_HEADER {
  UINT8 ZeroVector[16];
  EFI_GUID FileSystemGuid;
  UINT64 FvLength;
  UINT32 Signature;
  UINT32 Attributes;
  UINT16 HeaderLength;
  UINT16 Checksum;
  UINT16 ExtHeaderOffset;
  UINT8 Reserved[1];
  UINT8 Revision;
  EFI_FV_BLOCK_MAP_ENTRY BlockMap[1];
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_HEADER) == 64);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid) == 16);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength) == 32);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature) == 40);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Attributes) == 44);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) == 48);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum) == 50);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset) == 52);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Reserved) == 54);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision) == 55);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) == 56);

// The header up to the block map; the map follows, ended by an entry of two zeros.
inline constexpr UINT32 FV_HEADER_FIXED_SIZE = offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap);

struct EFI_FIRMWARE_VOLUME_EXT_HEADER {
  EFI_GUID FvName;
  UINT32 ExtHeaderSize;
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) == 20);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_EXT_HEADER, FvName) == 0 &&
              offsetof(EFI_FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize) == 16);

// {8C8CE578-8A3D-4F1C-9935-896185C32DD3}: a volume of FFS files, 16 MiB at most each.
inline constexpr EFI_GUID EFI_FIRMWARE_FILE_SYSTEM2_GUID = {
    0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};

// {5473C07A-3DCB-4DCA-BD6F-1E9689E7349A}: a volume of FFS files that may be large.
inline constexpr EFI_GUID EFI_FIRMWARE_FILE_SYSTEM3_GUID = {
    0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A}};

// {FFF12B8D-7696-4C8B-A985-2747075B4F50}: the NV-data volume, holding the variable store.
inline constexpr EFI_GUID EFI_SYSTEM_NV_DATA_FV_GUID = {
    0xFFF12B8D, 0x7696, 0x4C8B, {0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50}};
