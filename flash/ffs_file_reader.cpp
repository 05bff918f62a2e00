// The file walk of an FFS volume: files at 8-byte boundaries, the header checksum taken
// with the state and file checksum counted as zero, the data checksum or the fixed 0xAA,
// and the state read under the volume's erase polarity.
#include "flash/ffs_file_reader.h"

namespace {

constexpr UINT32 StateOffset = offsetof(EFI_FFS_FILE_HEADER, State);
constexpr UINT32 FileChecksumOffset = offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck) + 1;

bool IsErased(FLASH_VIEW View, UINT8 ErasedByte) {
  for (UINT32 Offset = 0; Offset < View.Size; ++Offset) {
    if (ViewRead8(View, Offset) != ErasedByte) {
      return false;
    }
  }
  return true;
}

}  // namespace

UINT8 HighestFileState(UINT8 Bits) {
  UINT8 Highest = 0;
  for (UINT8 Bit = EFI_FILE_HEADER_CONSTRUCTION; Bit != 0 && Bit <= EFI_FILE_HEADER_INVALID;
       Bit = static_cast<UINT8>(Bit << 1)) {
    if ((Bits & Bit) != 0) {
      Highest = Bit;
    }
  }
  return Highest;
}

namespace {

UINT8 HeaderSum(FLASH_VIEW Header) {
  UINT8 Sum = 0;
  for (UINT32 Offset = 0; Offset < Header.Size; ++Offset) {
    if (Offset != StateOffset && Offset != FileChecksumOffset) {
      Sum = static_cast<UINT8>(Sum + ViewRead8(Header, Offset));
    }
  }
  return Sum;
}

UINT8 DataSum(FLASH_VIEW Data) {
  UINT8 Sum = 0;
  for (UINT32 Offset = 0; Offset < Data.Size; ++Offset) {
    Sum = static_cast<UINT8>(Sum + ViewRead8(Data, Offset));
  }
  return Sum;
}

FLASH_RESULT CheckFileChecksum(const FFS_FILE *File) {
  UINT8 Checksum = ViewRead8(File->Bytes, FileChecksumOffset);
  if ((File->Attributes & FFS_ATTRIB_CHECKSUM) == 0) {
    if (Checksum != FFS_FIXED_CHECKSUM) {
      return FlashFail(FlashFileBadFixedChecksum, File->Bytes.Origin + FileChecksumOffset, Checksum);
    }
    return FlashOkResult();
  }
  UINT8 Sum = static_cast<UINT8>(DataSum(File->Data) + Checksum);
  if (Sum != 0) {
    return FlashFail(FlashFileBadDataChecksum, File->Bytes.Origin + FileChecksumOffset, Sum);
  }
  return FlashOkResult();
}

// The file's size and header size, from its 24-bit Size or, for a large file in a volume
// of the third file system, from its 64-bit ExtendedSize (its Size then zero).
FLASH_RESULT ReadFileSize(const FIRMWARE_VOLUME *Volume, FLASH_VIEW Rest, UINT64 *Size, UINT32 *HeaderSize) {
  UINT8 Attributes = ViewRead8(Rest, offsetof(EFI_FFS_FILE_HEADER, Attributes));
  UINT32 Size24 = ViewRead24(Rest, offsetof(EFI_FFS_FILE_HEADER, Size));
  if (!Volume->LargeFiles || (Attributes & FFS_ATTRIB_LARGE_FILE) == 0) {
    *HeaderSize = sizeof(EFI_FFS_FILE_HEADER);
    *Size = Size24;
    return FlashOkResult();
  }
  if (!ViewHolds(Rest, 0, sizeof(EFI_FFS_FILE_HEADER2))) {
    return FlashFail(FlashTruncated, Rest.Origin, Rest.Size);
  }
  if (Size24 != 0) {
    return FlashFail(FlashFileBadLargeSize, Rest.Origin + offsetof(EFI_FFS_FILE_HEADER, Size), Size24);
  }
  *HeaderSize = sizeof(EFI_FFS_FILE_HEADER2);
  *Size = ViewRead64(Rest, offsetof(EFI_FFS_FILE_HEADER2, ExtendedSize));
  return FlashOkResult();
}

}  // namespace

FLASH_RESULT NextFfsFile(const FIRMWARE_VOLUME *Volume, UINT32 *Cursor, FFS_FILE *File) {
  FLASH_VIEW Bytes = Volume->Bytes;
  UINT32 Offset;
  if (!AlignUp(*Cursor, 8, &Offset) || Offset >= Bytes.Size) {
    return FlashFail(FlashEnd, Bytes.Origin + Bytes.Size);
  }
  FLASH_VIEW Rest = SubView(Bytes, Offset, Bytes.Size - Offset);
  if (!ViewHolds(Rest, 0, sizeof(EFI_FFS_FILE_HEADER))) {
    if (IsErased(Rest, Volume->ErasedByte)) {
      return FlashFail(FlashEnd, Rest.Origin);
    }
    return FlashFail(FlashTruncated, Rest.Origin);
  }
  if (IsErased(SubView(Rest, 0, sizeof(EFI_FFS_FILE_HEADER)), Volume->ErasedByte)) {
    return FlashFail(FlashEnd, Rest.Origin);
  }
  UINT8 State = ViewRead8(Rest, StateOffset);
  UINT8 StateBits = Volume->ErasedByte != 0 ? static_cast<UINT8>(~State) : State;
  UINT8 Highest = HighestFileState(StateBits);
  if (Highest == 0) {
    return FlashFail(FlashFileBadState, Rest.Origin + StateOffset, State);
  }
  if (Highest == EFI_FILE_HEADER_CONSTRUCTION) {
    // A header still being written: nothing from here on can be trusted.
    return FlashFail(FlashEnd, Rest.Origin);
  }
  UINT64 WholeSize;
  UINT32 HeaderSize;
  FLASH_RESULT Sized = ReadFileSize(Volume, Rest, &WholeSize, &HeaderSize);
  if (Sized.Problem != FlashOk) {
    return Sized;
  }
  if (WholeSize < HeaderSize || WholeSize > Rest.Size) {
    UINT32 Field = HeaderSize == sizeof(EFI_FFS_FILE_HEADER2) ? offsetof(EFI_FFS_FILE_HEADER2, ExtendedSize)
                                                              : offsetof(EFI_FFS_FILE_HEADER, Size);
    return FlashFail(FlashFileBadSize, Rest.Origin + Field, WholeSize);
  }
  UINT32 Size = static_cast<UINT32>(WholeSize);
  UINT8 Sum = HeaderSum(SubView(Rest, 0, HeaderSize));
  // A header marked invalid is passed over by its size alone: its checksum is known bad.
  if (Sum != 0 && Highest != EFI_FILE_HEADER_INVALID) {
    return FlashFail(FlashFileBadHeaderChecksum, Rest.Origin + offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck), Sum);
  }
  File->Bytes = SubView(Rest, 0, Size);
  File->Data = SubView(Rest, HeaderSize, Size - HeaderSize);
  File->Name = reinterpret_cast<const EFI_GUID *>(Rest.Bytes);
  File->HeaderSize = HeaderSize;
  File->Type = ViewRead8(Rest, offsetof(EFI_FFS_FILE_HEADER, Type));
  File->Attributes = ViewRead8(Rest, offsetof(EFI_FFS_FILE_HEADER, Attributes));
  File->State = State;
  File->StateBits = StateBits;
  // A file marked for update stays in use until its replacement's data is valid.
  File->Live = (Highest == EFI_FILE_DATA_VALID || Highest == EFI_FILE_MARKED_FOR_UPDATE) ? TRUE : FALSE;
  if (File->Live) {
    // A deleted file's data may be anything; only a file to be used must sum right.
    FLASH_RESULT Result = CheckFileChecksum(File);
    if (Result.Problem != FlashOk) {
      return Result;
    }
  }
  *Cursor = Offset + Size;
  return FlashOkResult();
}

FLASH_RESULT FindFfsFile(const FIRMWARE_VOLUME *Volume, const EFI_GUID *Name, FFS_FILE *File) {
  UINT32 Cursor = Volume->FilesOffset;
  BOOLEAN HaveMarked = FALSE;
  for (;;) {
    FFS_FILE Next;
    FLASH_RESULT Result = NextFfsFile(Volume, &Cursor, &Next);
    if (Result.Problem == FlashEnd) {
      return HaveMarked ? FlashOkResult() : FlashFail(FlashNotFound, Result.Offset);
    }
    if (Result.Problem != FlashOk) {
      return Result;
    }
    if (!Next.Live || !FlashGuidEqual(Next.Name, Name)) {
      continue;
    }
    *File = Next;
    if (HighestFileState(Next.StateBits) == EFI_FILE_DATA_VALID) {
      return Result;
    }
    HaveMarked = TRUE;
  }
}
