// The section walk: each section at a 4-byte boundary of its file, its size from the
// three-byte field or the extended size, never past the file's end.
#include "flash/ffs_section_reader.h"

FLASH_RESULT NextFfsSection(FLASH_VIEW Sections, UINT32 *Cursor, FFS_SECTION *Section) {
  UINT32 Offset;
  if (!AlignUp(*Cursor, 4, &Offset) || Offset >= Sections.Size) {
    return FlashFail(FlashEnd, Sections.Origin + Sections.Size);
  }
  UINT32 At = Sections.Origin + Offset;
  if (!ViewHolds(Sections, Offset, sizeof(EFI_COMMON_SECTION_HEADER))) {
    return FlashFail(FlashSectionOutOfFile, At, Sections.Size - Offset);
  }
  UINT32 Size = ViewRead24(Sections, Offset);
  UINT32 HeaderSize = sizeof(EFI_COMMON_SECTION_HEADER);
  if (Size == FFS_SIZE_EXTENDED) {
    if (!ViewHolds(Sections, Offset, sizeof(EFI_COMMON_SECTION_HEADER2))) {
      return FlashFail(FlashSectionOutOfFile, At, Sections.Size - Offset);
    }
    Size = ViewRead32(Sections, Offset + offsetof(EFI_COMMON_SECTION_HEADER2, ExtendedSize));
    HeaderSize = sizeof(EFI_COMMON_SECTION_HEADER2);
  }
  if (Size < HeaderSize) {
    return FlashFail(FlashSectionBadSize, At, Size);
  }
  if (!ViewHolds(Sections, Offset, Size)) {
    return FlashFail(FlashSectionOutOfFile, At, Size);
  }
  Section->Bytes = SubView(Sections, Offset, Size);
  Section->Data = SubView(Sections, Offset + HeaderSize, Size - HeaderSize);
  Section->Type = ViewRead8(Sections, Offset + offsetof(EFI_COMMON_SECTION_HEADER, Type));
  *Cursor = Offset + Size;
  return FlashOkResult();
}

FLASH_RESULT FindFfsSection(FLASH_VIEW Sections, UINT8 Type, FFS_SECTION *Section) {
  UINT32 Cursor = 0;
  for (;;) {
    FLASH_RESULT Result = NextFfsSection(Sections, &Cursor, Section);
    if (Result.Problem == FlashEnd) {
      return FlashFail(FlashNotFound, Result.Offset, Type);
    }
    if (Result.Problem != FlashOk || Section->Type == Type) {
      return Result;
    }
  }
}

FLASH_RESULT ReadVersionSection(const FFS_SECTION *Section, UINT16 *BuildNumber, FLASH_VIEW *Version) {
  FLASH_VIEW Data = Section->Data;
  if (!ViewHolds(Data, 0, sizeof(EFI_VERSION_SECTION_BODY))) {
    return FlashFail(FlashSectionBadVersion, Section->Bytes.Origin, Section->Bytes.Size);
  }
  *BuildNumber = ViewRead16(Data, offsetof(EFI_VERSION_SECTION_BODY, BuildNumber));
  constexpr UINT32 BodySize = sizeof(EFI_VERSION_SECTION_BODY);
  *Version = SubView(Data, BodySize, Data.Size - BodySize);
  return FlashOkResult();
}
