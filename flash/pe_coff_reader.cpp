// The PE32 and TE header checks, the section and directory bounds, and the base relocation
// walk shared by both forms; every offset taken from the image is checked before use.
#include "flash/pe_coff_reader.h"

namespace {

constexpr UINT32 SectionHeaderSize = sizeof(EFI_IMAGE_SECTION_HEADER);
constexpr UINT32 BlockHeaderSize = sizeof(EFI_IMAGE_BASE_RELOCATION);
constexpr UINT32 TeHeaderSize = sizeof(EFI_TE_IMAGE_HEADER);

UINT32 SectionField(const PE_COFF_IMAGE *Image, UINT32 Index, UINT32 Field) {
  return ViewRead32(Image->Bytes, Image->SectionTableOffset + Index * SectionHeaderSize + Field);
}

// What a section takes in memory: VirtualSize, or its raw data where VirtualSize is not given.
UINT32 MemorySpan(const IMAGE_SECTION &Section) {
  return Section.VirtualSize != 0 ? Section.VirtualSize : Section.SizeOfRawData;
}

// Section table inside the file, each section's raw data inside the file, the sections in
// ascending order of VirtualAddress without overlapping in memory (so that an address lies
// in one section at most, found by halving).
FLASH_RESULT CheckSections(PE_COFF_IMAGE *Image) {
  if (!ViewHolds(Image->Bytes, Image->SectionTableOffset, Image->NumberOfSections * SectionHeaderSize)) {
    return FlashFail(FlashTruncated, Image->Bytes.Origin + Image->SectionTableOffset, Image->NumberOfSections);
  }
  UINT32 End = 0;
  UINT32 PreviousEnd = 0;
  for (UINT32 Index = 0; Index < Image->NumberOfSections; ++Index) {
    IMAGE_SECTION Section;
    ReadImageSection(Image, Index, &Section);
    UINT32 At = Image->Bytes.Origin + Image->SectionTableOffset + Index * SectionHeaderSize;
    if (Section.SizeOfRawData != 0 && (Section.PointerToRawData < Image->StrippedBytes ||
                                       !ViewHolds(Image->Bytes, Section.RawOffset, Section.SizeOfRawData))) {
      return FlashFail(FlashImageSectionOutOfFile, At, Section.PointerToRawData);
    }
    UINT32 Size = Section.VirtualSize > Section.SizeOfRawData ? Section.VirtualSize : Section.SizeOfRawData;
    if (Size > 0xFFFFFFFFu - Section.VirtualAddress) {
      return FlashFail(FlashImageSectionOutOfFile, At, Section.VirtualAddress);
    }
    if (!Image->IsTe && Section.VirtualAddress + Size > Image->SizeOfImage) {
      return FlashFail(FlashImageSectionOutsideImage, At, Section.VirtualAddress);
    }
    if (Section.VirtualAddress < PreviousEnd) {
      return FlashFail(FlashImageSectionsOutOfOrder, At, Section.VirtualAddress);
    }
    PreviousEnd = Section.VirtualAddress + MemorySpan(Section);
    if (Section.VirtualAddress + Size > End) {
      End = Section.VirtualAddress + Size;
    }
  }
  if (Image->IsTe) {
    Image->SizeOfImage = End;
  }
  return FlashOkResult();
}

FLASH_RESULT CheckDirectory(const PE_COFF_IMAGE *Image, EFI_IMAGE_DATA_DIRECTORY Directory, UINT32 At) {
  UINT32 Offset;
  if (Directory.Size != 0 && !ImageRvaToOffset(Image, Directory.VirtualAddress, Directory.Size, &Offset)) {
    return FlashFail(FlashImageDirectoryOutside, At, Directory.VirtualAddress);
  }
  return FlashOkResult();
}

FLASH_RESULT CheckBody(PE_COFF_IMAGE *Image, UINT32 EntryAt, UINT32 DirectoriesAt) {
  FLASH_RESULT Result = CheckSections(Image);
  if (Result.Problem != FlashOk) {
    return Result;
  }
  // In a section's raw data, never in the headers or the section table, whose bytes are no code.
  UINT32 Offset;
  if (!SectionRvaToOffset(Image, Image->AddressOfEntryPoint, 1, &Offset)) {
    return FlashFail(FlashImageEntryOutside, EntryAt, Image->AddressOfEntryPoint);
  }
  Result = CheckDirectory(Image, Image->Relocations, DirectoriesAt);
  if (Result.Problem != FlashOk) {
    return Result;
  }
  Result = CheckDirectory(Image, Image->Debug, DirectoriesAt + sizeof(EFI_IMAGE_DATA_DIRECTORY));
  if (Result.Problem != FlashOk) {
    return Result;
  }
  BASE_RELOCATION_CURSOR Cursor = {0, 0};
  BASE_RELOCATION Relocation;
  do {
    Result = NextBaseRelocation(Image, &Cursor, &Relocation);
  } while (Result.Problem == FlashOk);
  return Result.Problem == FlashEnd ? FlashOkResult() : Result;
}

EFI_IMAGE_DATA_DIRECTORY ReadDirectory(FLASH_VIEW View, UINT32 Offset) {
  return {ViewRead32(View, Offset), ViewRead32(View, Offset + 4)};
}

}  // namespace

VOID ReadImageSection(const PE_COFF_IMAGE *Image, UINT32 Index, IMAGE_SECTION *Section) {
  Section->Name = Image->Bytes.Bytes + Image->SectionTableOffset + Index * SectionHeaderSize;
  Section->VirtualSize = SectionField(Image, Index, offsetof(EFI_IMAGE_SECTION_HEADER, VirtualSize));
  Section->VirtualAddress = SectionField(Image, Index, offsetof(EFI_IMAGE_SECTION_HEADER, VirtualAddress));
  Section->SizeOfRawData = SectionField(Image, Index, offsetof(EFI_IMAGE_SECTION_HEADER, SizeOfRawData));
  Section->PointerToRawData = SectionField(Image, Index, offsetof(EFI_IMAGE_SECTION_HEADER, PointerToRawData));
  Section->RawOffset = Section->PointerToRawData - Image->StrippedBytes;
  Section->Characteristics = SectionField(Image, Index, offsetof(EFI_IMAGE_SECTION_HEADER, Characteristics));
}

namespace {

// The one section whose memory may hold Rva: the last that begins at or below it, found by
// halving over sections in ascending order. FALSE when none begins at or below it.
bool SectionAt(const PE_COFF_IMAGE *Image, UINT32 Rva, IMAGE_SECTION *Section) {
  UINT32 Low = 0;
  UINT32 High = Image->NumberOfSections;  // the answer lies below High
  while (Low < High) {
    UINT32 Middle = Low + (High - Low) / 2;
    if (SectionField(Image, Middle, offsetof(EFI_IMAGE_SECTION_HEADER, VirtualAddress)) <= Rva) {
      Low = Middle + 1;
    } else {
      High = Middle;
    }
  }
  if (Low == 0) {
    return false;
  }
  ReadImageSection(Image, Low - 1, Section);
  return true;
}

}  // namespace

bool SectionRvaToOffset(const PE_COFF_IMAGE *Image, UINT32 Rva, UINT32 Length, UINT32 *Offset) {
  IMAGE_SECTION Section;
  if (!SectionAt(Image, Rva, &Section)) {
    return false;
  }
  UINT32 Into = Rva - Section.VirtualAddress;
  if (Length > Section.SizeOfRawData || Into > Section.SizeOfRawData - Length) {
    return false;
  }
  *Offset = Section.RawOffset + Into;
  return true;
}

bool ImageRvaToOffset(const PE_COFF_IMAGE *Image, UINT32 Rva, UINT32 Length, UINT32 *Offset) {
  if (SectionRvaToOffset(Image, Rva, Length, Offset)) {
    return true;
  }
  // What is left of the headers: the whole headers of a PE32 image, the section table of a TE.
  if (Rva < Image->StrippedBytes) {
    return false;
  }
  UINT32 HeaderEnd = Image->SectionTableOffset + Image->NumberOfSections * SectionHeaderSize;
  UINT32 Into = Rva - Image->StrippedBytes;
  if (Length > HeaderEnd || Into > HeaderEnd - Length) {
    return false;
  }
  *Offset = Into;
  return true;
}

FLASH_RESULT NextBaseRelocation(const PE_COFF_IMAGE *Image, BASE_RELOCATION_CURSOR *Cursor,
                                BASE_RELOCATION *Relocation) {
  UINT32 DirectoryOffset;
  UINT32 DirectorySize = Image->Relocations.Size;
  if (DirectorySize == 0 ||
      !ImageRvaToOffset(Image, Image->Relocations.VirtualAddress, DirectorySize, &DirectoryOffset)) {
    return FlashFail(FlashEnd, Image->Bytes.Origin);
  }
  FLASH_VIEW Directory = SubView(Image->Bytes, DirectoryOffset, DirectorySize);
  for (;;) {
    if (Cursor->Block >= Directory.Size) {
      return FlashFail(FlashEnd, Directory.Origin + Directory.Size);
    }
    UINT32 At = Directory.Origin + Cursor->Block;
    if (!ViewHolds(Directory, Cursor->Block, BlockHeaderSize)) {
      return FlashFail(FlashImageBadRelocationBlock, At, Directory.Size - Cursor->Block);
    }
    UINT32 PageRva = ViewRead32(Directory, Cursor->Block);
    UINT32 BlockSize = ViewRead32(Directory, Cursor->Block + 4);
    if (BlockSize < BlockHeaderSize || (BlockSize & 1) != 0 || !ViewHolds(Directory, Cursor->Block, BlockSize)) {
      return FlashFail(FlashImageBadRelocationBlock, At, BlockSize);
    }
    if (Cursor->Entry < BlockHeaderSize) {
      Cursor->Entry = BlockHeaderSize;
    }
    while (Cursor->Entry < BlockSize) {
      UINT32 EntryAt = Cursor->Block + Cursor->Entry;
      UINT16 Entry = ViewRead16(Directory, EntryAt);
      Cursor->Entry += 2;
      UINT16 Type = static_cast<UINT16>(Entry >> 12);
      if (Type == EFI_IMAGE_REL_BASED_ABSOLUTE) {
        continue;
      }
      if (Type != EFI_IMAGE_REL_BASED_HIGHLOW) {
        return FlashFail(FlashImageBadRelocationType, Directory.Origin + EntryAt, Type);
      }
      UINT32 Rva = PageRva + (Entry & 0xFFFu);
      if (Rva < PageRva || !ImageRvaToOffset(Image, Rva, 4, &Relocation->Offset)) {
        return FlashFail(FlashImageRelocationOutside, Directory.Origin + EntryAt, Rva);
      }
      Relocation->Type = Type;
      Relocation->Rva = Rva;
      return FlashOkResult();
    }
    Cursor->Block += BlockSize;
    Cursor->Entry = 0;
  }
}

FLASH_RESULT ReadPe32Image(FLASH_VIEW Bytes, PE_COFF_IMAGE *Image) {
  if (!ViewHolds(Bytes, 0, EFI_IMAGE_DOS_LFANEW_OFFSET + 4)) {
    return FlashFail(FlashTruncated, Bytes.Origin);
  }
  if (ViewRead16(Bytes, 0) != EFI_IMAGE_DOS_SIGNATURE) {
    return FlashFail(FlashImageBadDosSignature, Bytes.Origin, ViewRead16(Bytes, 0));
  }
  UINT32 Pe = ViewRead32(Bytes, EFI_IMAGE_DOS_LFANEW_OFFSET);
  constexpr UINT32 Optional = 4 + sizeof(EFI_IMAGE_FILE_HEADER);
  constexpr UINT32 DirectoriesField = offsetof(EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory);
  if (!ViewHolds(Bytes, Pe, Optional + DirectoriesField)) {
    return FlashFail(FlashTruncated, Bytes.Origin + EFI_IMAGE_DOS_LFANEW_OFFSET, Pe);
  }
  FLASH_VIEW Headers = SubView(Bytes, Pe, Bytes.Size - Pe);
  if (ViewRead32(Headers, 0) != EFI_IMAGE_NT_SIGNATURE) {
    return FlashFail(FlashImageBadPeSignature, Headers.Origin, ViewRead32(Headers, 0));
  }
  if (ViewRead16(Headers, Optional) != EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    return FlashFail(FlashImageNotPe32, Headers.Origin + Optional, ViewRead16(Headers, Optional));
  }
  UINT32 OptionalSize = ViewRead16(Headers, 4 + offsetof(EFI_IMAGE_FILE_HEADER, SizeOfOptionalHeader));
  UINT32 Directories = ViewRead32(Headers, Optional + offsetof(EFI_IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes));
  if (Directories > EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES ||
      OptionalSize < DirectoriesField + Directories * sizeof(EFI_IMAGE_DATA_DIRECTORY) ||
      !ViewHolds(Headers, Optional, OptionalSize)) {
    return FlashFail(FlashImageNotPe32, Headers.Origin + 4 + offsetof(EFI_IMAGE_FILE_HEADER, SizeOfOptionalHeader),
                     OptionalSize);
  }
  FLASH_VIEW Header = SubView(Headers, Optional, OptionalSize);
  Image->Bytes = Bytes;
  Image->IsTe = FALSE;
  Image->Machine = ViewRead16(Headers, 4 + offsetof(EFI_IMAGE_FILE_HEADER, Machine));
  Image->NumberOfSections = ViewRead16(Headers, 4 + offsetof(EFI_IMAGE_FILE_HEADER, NumberOfSections));
  Image->Subsystem = ViewRead16(Header, offsetof(EFI_IMAGE_OPTIONAL_HEADER32, Subsystem));
  Image->SectionTableOffset = Pe + Optional + OptionalSize;
  Image->StrippedBytes = 0;
  Image->StrippedSize = 0;
  Image->AddressOfEntryPoint = ViewRead32(Header, offsetof(EFI_IMAGE_OPTIONAL_HEADER32, AddressOfEntryPoint));
  Image->BaseOfCode = ViewRead32(Header, offsetof(EFI_IMAGE_OPTIONAL_HEADER32, BaseOfCode));
  Image->ImageBase = ViewRead32(Header, offsetof(EFI_IMAGE_OPTIONAL_HEADER32, ImageBase));
  Image->SectionAlignment = ViewRead32(Header, offsetof(EFI_IMAGE_OPTIONAL_HEADER32, SectionAlignment));
  Image->SizeOfImage = ViewRead32(Header, offsetof(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfImage));
  UINT32 Relocations = DirectoriesField + EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC * sizeof(EFI_IMAGE_DATA_DIRECTORY);
  UINT32 Debug = DirectoriesField + EFI_IMAGE_DIRECTORY_ENTRY_DEBUG * sizeof(EFI_IMAGE_DATA_DIRECTORY);
  Image->Relocations = Directories > EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC ? ReadDirectory(Header, Relocations)
                                                                         : EFI_IMAGE_DATA_DIRECTORY{0, 0};
  Image->Debug =
      Directories > EFI_IMAGE_DIRECTORY_ENTRY_DEBUG ? ReadDirectory(Header, Debug) : EFI_IMAGE_DATA_DIRECTORY{0, 0};
  return CheckBody(Image, Header.Origin + offsetof(EFI_IMAGE_OPTIONAL_HEADER32, AddressOfEntryPoint),
                   Header.Origin + Relocations);
}

FLASH_RESULT ReadTeImage(FLASH_VIEW Bytes, PE_COFF_IMAGE *Image) {
  if (!ViewHolds(Bytes, 0, sizeof(EFI_TE_IMAGE_HEADER))) {
    return FlashFail(FlashTruncated, Bytes.Origin);
  }
  if (ViewRead16(Bytes, 0) != EFI_TE_IMAGE_HEADER_SIGNATURE) {
    return FlashFail(FlashImageBadTeSignature, Bytes.Origin, ViewRead16(Bytes, 0));
  }
  UINT32 StrippedSize = ViewRead16(Bytes, offsetof(EFI_TE_IMAGE_HEADER, StrippedSize));
  if (StrippedSize < sizeof(EFI_TE_IMAGE_HEADER)) {
    return FlashFail(FlashImageBadStrippedSize, Bytes.Origin + offsetof(EFI_TE_IMAGE_HEADER, StrippedSize),
                     StrippedSize);
  }
  UINT32 DirectoriesField = offsetof(EFI_TE_IMAGE_HEADER, DataDirectory);
  Image->Bytes = Bytes;
  Image->IsTe = TRUE;
  Image->Machine = ViewRead16(Bytes, offsetof(EFI_TE_IMAGE_HEADER, Machine));
  Image->NumberOfSections = ViewRead8(Bytes, offsetof(EFI_TE_IMAGE_HEADER, NumberOfSections));
  Image->Subsystem = ViewRead8(Bytes, offsetof(EFI_TE_IMAGE_HEADER, Subsystem));
  Image->SectionTableOffset = TeHeaderSize;
  Image->StrippedBytes = StrippedSize - TeHeaderSize;
  Image->StrippedSize = StrippedSize;
  Image->AddressOfEntryPoint = ViewRead32(Bytes, offsetof(EFI_TE_IMAGE_HEADER, AddressOfEntryPoint));
  Image->BaseOfCode = ViewRead32(Bytes, offsetof(EFI_TE_IMAGE_HEADER, BaseOfCode));
  Image->ImageBase = ViewRead64(Bytes, offsetof(EFI_TE_IMAGE_HEADER, ImageBase));
  Image->SectionAlignment = 0;
  Image->SizeOfImage = 0;
  Image->Relocations = ReadDirectory(Bytes, DirectoriesField);
  Image->Debug = ReadDirectory(Bytes, DirectoriesField + sizeof(EFI_IMAGE_DATA_DIRECTORY));
  return CheckBody(Image, Bytes.Origin + offsetof(EFI_TE_IMAGE_HEADER, AddressOfEntryPoint),
                   Bytes.Origin + DirectoriesField);
}

bool TeRunsInPlaceAt(const PE_COFF_IMAGE *Image, UINT64 HeaderAddress) {
  if (!Image->IsTe || Image->ImageBase != TeImageBaseFor(HeaderAddress, Image->StrippedSize)) {
    return false;
  }
  for (UINT32 Index = 0; Index < Image->NumberOfSections; ++Index) {
    IMAGE_SECTION Section;
    ReadImageSection(Image, Index, &Section);
    if (Section.VirtualAddress != Section.PointerToRawData || Section.VirtualSize > Section.SizeOfRawData) {
      return false;
    }
  }
  return true;
}
