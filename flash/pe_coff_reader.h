// Reading PE32 and TE images: headers, sections, entry point, directories and base
// relocations, and whether a TE image was rebased for where it lies.
#pragma once

#include "flash/flash_view.h"
#include "records/pe_image.h"

struct PE_COFF_IMAGE {
  FLASH_VIEW Bytes;
  BOOLEAN IsTe;
  UINT16 Machine;
  UINT16 Subsystem;
  UINT16 NumberOfSections;
  UINT32 SectionTableOffset;  // in Bytes
  // Image offsets (PointerToRawData, and addresses in the stripped headers) lie this many
  // bytes further on than in Bytes: StrippedSize - 40 for a TE image, 0 for a PE32 image.
  UINT32 StrippedBytes;
  UINT32 StrippedSize;  // TE only
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT64 ImageBase;
  UINT32 SectionAlignment;  // PE32 only; 0 for TE, which does not keep it
  UINT32 SizeOfImage;       // for TE, the end of the last section
  EFI_IMAGE_DATA_DIRECTORY Relocations;
  EFI_IMAGE_DATA_DIRECTORY Debug;
};

struct IMAGE_SECTION {
  const UINT8 *Name;  // 8 bytes, not necessarily zero-ended
  UINT32 VirtualAddress;
  UINT32 VirtualSize;
  UINT32 SizeOfRawData;
  UINT32 PointerToRawData;  // as written: an offset in the original PE32 image
  UINT32 RawOffset;         // where the raw data lies in Bytes
  UINT32 Characteristics;
};

struct BASE_RELOCATION {
  UINT16 Type;
  UINT32 Rva;
  UINT32 Offset;  // of the fixed-up field, in Bytes
};

struct BASE_RELOCATION_CURSOR {
  UINT32 Block;  // offset of the current block within the directory
  UINT32 Entry;  // offset of the next entry within the block
};

// Each reads the headers, every section header, the entry point and the directories, and
// walks every base relocation once, so an image that reads is sound throughout.
FLASH_RESULT ReadPe32Image(FLASH_VIEW Bytes, PE_COFF_IMAGE *Image);
FLASH_RESULT ReadTeImage(FLASH_VIEW Bytes, PE_COFF_IMAGE *Image);

// Section Index (below NumberOfSections) of an image that read.
VOID ReadImageSection(const PE_COFF_IMAGE *Image, UINT32 Index, IMAGE_SECTION *Section);

// Where Length bytes at Rva lie in Bytes: inside one section's raw data, or in the kept
// headers. FALSE when they do not lie whole in the file.
bool ImageRvaToOffset(const PE_COFF_IMAGE *Image, UINT32 Rva, UINT32 Length, UINT32 *Offset);
// The same inside a section's raw data only.
bool SectionRvaToOffset(const PE_COFF_IMAGE *Image, UINT32 Rva, UINT32 Length, UINT32 *Offset);

// The next HIGHLOW relocation (ABSOLUTE padding is passed over); start with a zeroed cursor.
// FlashEnd after the last.
FLASH_RESULT NextBaseRelocation(const PE_COFF_IMAGE *Image, BASE_RELOCATION_CURSOR *Cursor,
                                BASE_RELOCATION *Relocation);

// The base a TE image must have to run with its header at HeaderAddress.
inline UINT64 TeImageBaseFor(UINT64 HeaderAddress, UINT32 StrippedSize) {
  return HeaderAddress + sizeof(EFI_TE_IMAGE_HEADER) - StrippedSize;
}

// TRUE when a TE image with its header at HeaderAddress was rebased for that address, and
// each section lies in the file where it lies in memory, so it runs where it is, unwritten.
bool TeRunsInPlaceAt(const PE_COFF_IMAGE *Image, UINT64 HeaderAddress);
