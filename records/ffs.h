// FFS files and their sections: headers, file types, attributes, states and section types,
// as PI lays them out.
#pragma once

#include "records/base_types.h"
#include "records/guid.h"

struct EFI_FFS_INTEGRITY_CHECK {
  UINT8 Header;
  UINT8 File;
};
static_assert(sizeof(EFI_FFS_INTEGRITY_CHECK) == 2);

struct EFI_FFS_FILE_HEADER {
  EFI_GUID Name;
  EFI_FFS_INTEGRITY_CHECK IntegrityCheck;
  UINT8 Type;
  UINT8 Attributes;
  UINT8 Size[3];
  UINT8 State;
};
static_assert(sizeof(EFI_FFS_FILE_HEADER) == 24);
static_assert(offsetof(EFI_FFS_FILE_HEADER, Name) == 0);
static_assert(offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck) == 16);
static_assert(offsetof(EFI_FFS_FILE_HEADER, Type) == 18);
static_assert(offsetof(EFI_FFS_FILE_HEADER, Attributes) == 19);
static_assert(offsetof(EFI_FFS_FILE_HEADER, Size) == 20);
static_assert(offsetof(EFI_FFS_FILE_HEADER, State) == 23);

// A file with FFS_ATTRIB_LARGE_FILE, in a volume of the third file system: Size is zero
// and the 64-bit ExtendedSize holds the size; the header checksum covers all 32 bytes.
struct EFI_FFS_FILE_HEADER2 {
  EFI_GUID Name;
  EFI_FFS_INTEGRITY_CHECK IntegrityCheck;
  UINT8 Type;
  UINT8 Attributes;
  UINT8 Size[3];
  UINT8 State;
  UINT64 ExtendedSize;
};
static_assert(sizeof(EFI_FFS_FILE_HEADER2) == 32);
static_assert(offsetof(EFI_FFS_FILE_HEADER2, ExtendedSize) == 24);

inline constexpr UINT8 EFI_FV_FILETYPE_RAW = 0x01;
inline constexpr UINT8 EFI_FV_FILETYPE_FREEFORM = 0x02;
inline constexpr UINT8 EFI_FV_FILETYPE_SECURITY_CORE = 0x03;
inline constexpr UINT8 EFI_FV_FILETYPE_PEI_CORE = 0x04;
inline constexpr UINT8 EFI_FV_FILETYPE_DXE_CORE = 0x05;
inline constexpr UINT8 EFI_FV_FILETYPE_PEIM = 0x06;
inline constexpr UINT8 EFI_FV_FILETYPE_DRIVER = 0x07;
inline constexpr UINT8 EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER = 0x08;
inline constexpr UINT8 EFI_FV_FILETYPE_APPLICATION = 0x09;
inline constexpr UINT8 EFI_FV_FILETYPE_MM = 0x0A;
inline constexpr UINT8 EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE = 0x0B;
inline constexpr UINT8 EFI_FV_FILETYPE_COMBINED_MM_DXE = 0x0C;
inline constexpr UINT8 EFI_FV_FILETYPE_MM_CORE = 0x0D;
inline constexpr UINT8 EFI_FV_FILETYPE_MM_STANDALONE = 0x0E;
inline constexpr UINT8 EFI_FV_FILETYPE_MM_CORE_STANDALONE = 0x0F;
inline constexpr UINT8 EFI_FV_FILETYPE_FFS_PAD = 0xF0;

inline constexpr UINT8 FFS_ATTRIB_LARGE_FILE = 0x01;
inline constexpr UINT8 FFS_ATTRIB_DATA_ALIGNMENT_2 = 0x02;
inline constexpr UINT8 FFS_ATTRIB_FIXED = 0x04;
inline constexpr UINT8 FFS_ATTRIB_DATA_ALIGNMENT = 0x38;
inline constexpr UINT8 FFS_ATTRIB_CHECKSUM = 0x40;

// The file checksum of a file whose data is not summed.
inline constexpr UINT8 FFS_FIXED_CHECKSUM = 0xAA;

// State bits as written under erase polarity 0; under polarity 1 the byte holds their
// complement. The highest bit set says how far the file got.
inline constexpr UINT8 EFI_FILE_HEADER_CONSTRUCTION = 0x01;
inline constexpr UINT8 EFI_FILE_HEADER_VALID = 0x02;
inline constexpr UINT8 EFI_FILE_DATA_VALID = 0x04;
inline constexpr UINT8 EFI_FILE_MARKED_FOR_UPDATE = 0x08;
inline constexpr UINT8 EFI_FILE_DELETED = 0x10;
inline constexpr UINT8 EFI_FILE_HEADER_INVALID = 0x20;

// {1BA0062E-C779-4582-8566-336AE8F78F09}: the file that ends at the top of its volume.
inline constexpr EFI_GUID EFI_FFS_VOLUME_TOP_FILE_GUID = {
    0x1BA0062E, 0xC779, 0x4582, {0x85, 0x66, 0x33, 0x6A, 0xE8, 0xF7, 0x8F, 0x09}};

struct EFI_COMMON_SECTION_HEADER {
  UINT8 Size[3];
  UINT8 Type;
};
static_assert(sizeof(EFI_COMMON_SECTION_HEADER) == 4);
static_assert(offsetof(EFI_COMMON_SECTION_HEADER, Size) == 0 && offsetof(EFI_COMMON_SECTION_HEADER, Type) == 3);

// A section of 16 MiB or more: Size is 0xFFFFFF and ExtendedSize holds the size.
struct EFI_COMMON_SECTION_HEADER2 {
  UINT8 Size[3];
  UINT8 Type;
  UINT32 ExtendedSize;
};
static_assert(sizeof(EFI_COMMON_SECTION_HEADER2) == 8);
static_assert(offsetof(EFI_COMMON_SECTION_HEADER2, ExtendedSize) == 4);

inline constexpr UINT32 FFS_SIZE_EXTENDED = 0xFFFFFF;

inline constexpr UINT8 EFI_SECTION_COMPRESSION = 0x01;
inline constexpr UINT8 EFI_SECTION_GUID_DEFINED = 0x02;
inline constexpr UINT8 EFI_SECTION_DISPOSABLE = 0x03;
inline constexpr UINT8 EFI_SECTION_PE32 = 0x10;
inline constexpr UINT8 EFI_SECTION_PIC = 0x11;
inline constexpr UINT8 EFI_SECTION_TE = 0x12;
inline constexpr UINT8 EFI_SECTION_DXE_DEPEX = 0x13;
inline constexpr UINT8 EFI_SECTION_VERSION = 0x14;
inline constexpr UINT8 EFI_SECTION_USER_INTERFACE = 0x15;
inline constexpr UINT8 EFI_SECTION_COMPATIBILITY16 = 0x16;
inline constexpr UINT8 EFI_SECTION_FIRMWARE_VOLUME_IMAGE = 0x17;
inline constexpr UINT8 EFI_SECTION_FREEFORM_SUBTYPE_GUID = 0x18;
inline constexpr UINT8 EFI_SECTION_RAW = 0x19;
inline constexpr UINT8 EFI_SECTION_PEI_DEPEX = 0x1B;
inline constexpr UINT8 EFI_SECTION_MM_DEPEX = 0x1C;

// The body of a version section: a build number, then a zero-ended UTF-16 string.
struct EFI_VERSION_SECTION_BODY {
  UINT16 BuildNumber;
};
static_assert(sizeof(EFI_VERSION_SECTION_BODY) == 2);
