// The PE/COFF headers of a PE32 image and the TE header that replaces them in flash,
// with the base relocation block, as PE/COFF and PI lay them out.
#pragma once

#include "records/base_types.h"

// Describes a 32-bit image in its two forms, PE32 and TE, as structures that can be laid over the
// file's bytes. In a PE32 file the DOS header gives the offset of the PE signature, which is
// followed by the file header, the optional header and the section table. A TE image opens with
// its own short header, and the section table follows at once. In both forms a data directory
// leads to the base relocation blocks used when the image runs at another address than ImageBase.
inline constexpr UINT16 EFI_IMAGE_DOS_SIGNATURE = 0x5A4D;        // "MZ"
// Takes four bytes ahead of the file header: with a PE offset of 0x80, EFI_IMAGE_FILE_HEADER is at
// 0x84 and the optional header at 0x98.
inline constexpr UINT32 EFI_IMAGE_NT_SIGNATURE = 0x00004550;     // "PE\0\0"
inline constexpr UINT16 EFI_TE_IMAGE_HEADER_SIGNATURE = 0x5A56;  // "VZ"
// Must match before EFI_IMAGE_OPTIONAL_HEADER32 is applied: the 64-bit optional header has a wider
// ImageBase and other offsets after it.
inline constexpr UINT16 EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC = 0x010B;

inline constexpr UINT16 IMAGE_FILE_MACHINE_I386 = 0x014C;
inline constexpr UINT16 IMAGE_FILE_MACHINE_X64 = 0x8664;

// An index into DataDirectory, present only when NumberOfRvaAndSizes is greater than 5.
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC = 5;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_DEBUG = 6;
inline constexpr UINT32 EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES = 16;

// Padding that keeps a relocation block a multiple of 4 bytes; it changes nothing in the image.
inline constexpr UINT16 EFI_IMAGE_REL_BASED_ABSOLUTE = 0;
// Adds the full 32-bit difference between the actual base and ImageBase to the word at the target.
inline constexpr UINT16 EFI_IMAGE_REL_BASED_HIGHLOW = 3;

// Where the offset of the PE header sits in the DOS header.
inline constexpr UINT32 EFI_IMAGE_DOS_LFANEW_OFFSET = 0x3C;

struct EFI_IMAGE_FILE_HEADER {
  UINT16 Machine;
  UINT16 NumberOfSections;
  UINT32 TimeDateStamp;
  UINT32 PointerToSymbolTable;
  UINT32 NumberOfSymbols;
  // The section table starts this many bytes after the optional header begins, so its place
  // follows from this field rather than from sizeof.
  UINT16 SizeOfOptionalHeader;
  UINT16 Characteristics;
};
static_assert(sizeof(EFI_IMAGE_FILE_HEADER) == 20);
static_assert(offsetof(EFI_IMAGE_FILE_HEADER, NumberOfSections) == 2);
static_assert(offsetof(EFI_IMAGE_FILE_HEADER, SizeOfOptionalHeader) == 16);

struct EFI_IMAGE_DATA_DIRECTORY {
  UINT32 VirtualAddress;
  UINT32 Size;
};
static_assert(sizeof(EFI_IMAGE_DATA_DIRECTORY) == 8);

struct EFI_IMAGE_OPTIONAL_HEADER32 {
  UINT16 Magic;
  UINT8 MajorLinkerVersion;
  UINT8 MinorLinkerVersion;
  UINT32 SizeOfCode;
  UINT32 SizeOfInitializedData;
  UINT32 SizeOfUninitializedData;
  // Relative to the image base, as the other image addresses here are: 0x240 in an image loaded at
  // 0x100000 means 0x100240.
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT32 BaseOfData;
  UINT32 ImageBase;
  UINT32 SectionAlignment;
  UINT32 FileAlignment;
  UINT16 MajorOperatingSystemVersion;
  UINT16 MinorOperatingSystemVersion;
  UINT16 MajorImageVersion;
  UINT16 MinorImageVersion;
  UINT16 MajorSubsystemVersion;
  UINT16 MinorSubsystemVersion;
  UINT32 Win32VersionValue;
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT32 CheckSum;
  UINT16 Subsystem;
  UINT16 DllCharacteristics;
  UINT32 SizeOfStackReserve;
  UINT32 SizeOfStackCommit;
  UINT32 SizeOfHeapReserve;
  UINT32 SizeOfHeapCommit;
  UINT32 LoaderFlags;
  UINT32 NumberOfRvaAndSizes;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES];
};
// 96 bytes of fixed fields plus 16 directories of 8 bytes.
static_assert(sizeof(EFI_IMAGE_OPTIONAL_HEADER32) == 224);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER32, AddressOfEntryPoint) == 16);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER32, BaseOfCode) == 20);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER32, ImageBase) == 28);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER32, SectionAlignment) == 32);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER32, FileAlignment) == 36);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfImage) == 56);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfHeaders) == 60);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER32, Subsystem) == 68);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes) == 92);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory) == 96);

struct EFI_IMAGE_SECTION_HEADER {
  UINT8 Name[8];
  // May exceed SizeOfRawData; the loader fills the remainder with zeros.
  UINT32 VirtualSize;
  UINT32 VirtualAddress;
  UINT32 SizeOfRawData;
  UINT32 PointerToRawData;
  UINT32 PointerToRelocations;
  UINT32 PointerToLinenumbers;
  UINT16 NumberOfRelocations;
  UINT16 NumberOfLinenumbers;
  UINT32 Characteristics;
};
static_assert(sizeof(EFI_IMAGE_SECTION_HEADER) == 40);
static_assert(offsetof(EFI_IMAGE_SECTION_HEADER, VirtualSize) == 8);
static_assert(offsetof(EFI_IMAGE_SECTION_HEADER, VirtualAddress) == 12);
static_assert(offsetof(EFI_IMAGE_SECTION_HEADER, SizeOfRawData) == 16);
static_assert(offsetof(EFI_IMAGE_SECTION_HEADER, PointerToRawData) == 20);
static_assert(offsetof(EFI_IMAGE_SECTION_HEADER, Characteristics) == 36);

// Heads a run of UINT16 entries, each with the type in its top 4 bits and an offset in the low 12.
// SizeOfBlock includes these 8 bytes, so a block of 12 holds (12 - 8) / 2 = 2 entries. With
// VirtualAddress 0x1000, entry 0x3010 is a HIGHLOW fixup at 0x1010.
struct EFI_IMAGE_BASE_RELOCATION {
  UINT32 VirtualAddress;
  UINT32 SizeOfBlock;
};
static_assert(sizeof(EFI_IMAGE_BASE_RELOCATION) == 8);

struct EFI_IMAGE_DEBUG_DIRECTORY_ENTRY {
  UINT32 Characteristics;
  UINT32 TimeDateStamp;
  UINT16 MajorVersion;
  UINT16 MinorVersion;
  UINT32 Type;
  UINT32 SizeOfData;
  // Locates the debug data in the loaded image, while FileOffset locates the same data in the
  // file.
  UINT32 RVA;
  UINT32 FileOffset;
};
static_assert(sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY) == 28);
static_assert(offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, SizeOfData) == 16);
static_assert(offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, FileOffset) == 24);

// The header that stands in for the DOS, PE and optional headers of an image in flash.
// An image address A lies at TE offset A - StrippedSize + sizeof(EFI_TE_IMAGE_HEADER).
struct EFI_TE_IMAGE_HEADER {
  UINT16 Signature;
  UINT16 Machine;
  // One byte here against two in the PE file header, so an image with more than 255 sections
  // cannot be expressed.
  UINT8 NumberOfSections;
  UINT8 Subsystem;
  // Counts the bytes removed from the front of the PE file. With 0x200 stripped, image address
  // 0x1000 lies at TE offset 0x1000 - 0x200 + 0x28 = 0xE28.
  UINT16 StrippedSize;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT64 ImageBase;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[2];
};
static_assert(sizeof(EFI_TE_IMAGE_HEADER) == 40);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, Machine) == 2);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, NumberOfSections) == 4);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, Subsystem) == 5);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, StrippedSize) == 6);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, AddressOfEntryPoint) == 8);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, BaseOfCode) == 12);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, ImageBase) == 16);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, DataDirectory) == 24);

// The TE header's two directories.
inline constexpr UINT32 EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC = 0;
// Differs from the PE index for the same directory, 6, so the two sets of constants cannot be
// interchanged.
inline constexpr UINT32 EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG = 1;
