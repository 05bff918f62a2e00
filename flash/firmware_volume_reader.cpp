// The firmware volume header checks: signature, revision, lengths, checksum, block map and
// extended header, each against the bytes actually there.
#include "flash/firmware_volume_reader.h"

namespace {

constexpr UINT32 SignatureOffset = offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature);
constexpr UINT32 BlockMapEntrySize = sizeof(EFI_FV_BLOCK_MAP_ENTRY);

UINT16 HeaderSum(FLASH_VIEW Header) {
  UINT16 Sum = 0;
  for (UINT32 Offset = 0; Offset < Header.Size; Offset += 2) {
    Sum = static_cast<UINT16>(Sum + ViewRead16(Header, Offset));
  }
  return Sum;
}

FLASH_RESULT ReadBlockMap(FLASH_VIEW Header, UINT32 FvLength, FIRMWARE_VOLUME *Volume) {
  UINT64 Covered = 0;
  Volume->NumBlocks = 0;
  Volume->BlockSize = 0;
  for (UINT32 Entry = FV_HEADER_FIXED_SIZE; ViewHolds(Header, Entry, BlockMapEntrySize); Entry += BlockMapEntrySize) {
    UINT32 NumBlocks = ViewRead32(Header, Entry);
    UINT32 Length = ViewRead32(Header, Entry + 4);
    if (NumBlocks == 0 && Length == 0) {
      if (Covered != FvLength) {
        return FlashFail(FlashVolumeBadBlockMap, Header.Origin + Entry, Covered);
      }
      return FlashOkResult();
    }
    if (NumBlocks == 0 || Length == 0) {
      return FlashFail(FlashVolumeBadBlockMap, Header.Origin + Entry, NumBlocks);
    }
    if (Volume->BlockSize == 0) {
      Volume->BlockSize = Length;
    }
    Volume->NumBlocks += NumBlocks;
    // One product per entry of 32-bit values: no 64-bit division, no wrap below 2^64.
    Covered += static_cast<UINT64>(NumBlocks) * Length;
    if (Covered > FvLength) {
      return FlashFail(FlashVolumeBadBlockMap, Header.Origin + Entry, NumBlocks);
    }
  }
  return FlashFail(FlashVolumeBadBlockMap, Header.Origin + FV_HEADER_FIXED_SIZE);
}

FLASH_RESULT ReadExtHeader(FLASH_VIEW Bytes, UINT32 ExtOffset, FIRMWARE_VOLUME *Volume) {
  if (ExtOffset < Volume->HeaderLength || !ViewHolds(Bytes, ExtOffset, sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER))) {
    return FlashFail(FlashVolumeBadExtHeader, Bytes.Origin + offsetof(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset),
                     ExtOffset);
  }
  UINT32 ExtSize = ViewRead32(Bytes, ExtOffset + offsetof(EFI_FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize));
  if (ExtSize < sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) || !ViewHolds(Bytes, ExtOffset, ExtSize)) {
    return FlashFail(FlashVolumeBadExtHeader, Bytes.Origin + ExtOffset, ExtSize);
  }
  Volume->FvName = reinterpret_cast<const EFI_GUID *>(Bytes.Bytes + ExtOffset);
  if (!AlignUp(ExtOffset + ExtSize, 8, &Volume->FilesOffset)) {
    return FlashFail(FlashVolumeBadExtHeader, Bytes.Origin + ExtOffset, ExtSize);
  }
  return FlashOkResult();
}

}  // namespace

FLASH_RESULT ReadFirmwareVolume(FLASH_VIEW Image, UINT32 Offset, FIRMWARE_VOLUME *Volume) {
  UINT32 At = Image.Origin + Offset;
  if (!ViewHolds(Image, Offset, FV_HEADER_FIXED_SIZE)) {
    return FlashFail(FlashTruncated, At);
  }
  FLASH_VIEW Fixed = SubView(Image, Offset, FV_HEADER_FIXED_SIZE);
  if (ViewRead32(Fixed, SignatureOffset) != EFI_FVH_SIGNATURE) {
    return FlashFail(FlashVolumeBadSignature, At + SignatureOffset, ViewRead32(Fixed, SignatureOffset));
  }
  UINT64 FvLength = ViewRead64(Fixed, offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength));
  UINT32 HeaderLength = ViewRead16(Fixed, offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength));
  UINT8 Revision = ViewRead8(Fixed, offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision));
  if (FvLength > 0xFFFFFFFFu || !ViewHolds(Image, Offset, static_cast<UINT32>(FvLength))) {
    return FlashFail(FlashVolumeBadLength, At + offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength), FvLength);
  }
  if (HeaderLength < FV_HEADER_FIXED_SIZE + 2 * BlockMapEntrySize || (HeaderLength & 1) != 0 ||
      HeaderLength > FvLength) {
    return FlashFail(FlashVolumeBadHeaderLength, At + offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength), HeaderLength);
  }
  if (Revision != EFI_FVH_REVISION) {
    return FlashFail(FlashVolumeBadRevision, At + offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision), Revision);
  }
  FLASH_VIEW Bytes = SubView(Image, Offset, static_cast<UINT32>(FvLength));
  FLASH_VIEW Header = SubView(Bytes, 0, HeaderLength);
  UINT16 Sum = HeaderSum(Header);
  if (Sum != 0) {
    return FlashFail(FlashVolumeBadChecksum, At + offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum), Sum);
  }
  Volume->Bytes = Bytes;
  Volume->FileSystemGuid =
      reinterpret_cast<const EFI_GUID *>(Bytes.Bytes + offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid));
  Volume->FvName = NULL;
  Volume->Attributes = ViewRead32(Bytes, offsetof(EFI_FIRMWARE_VOLUME_HEADER, Attributes));
  Volume->HeaderLength = HeaderLength;
  Volume->ErasedByte = (Volume->Attributes & EFI_FVB2_ERASE_POLARITY) != 0 ? 0xFF : 0x00;
  Volume->LargeFiles =
      ViewGuidIs(Bytes, offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid), EFI_FIRMWARE_FILE_SYSTEM3_GUID);
  Volume->HoldsFfs = Volume->LargeFiles || ViewGuidIs(Bytes, offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid),
                                                      EFI_FIRMWARE_FILE_SYSTEM2_GUID);
  FLASH_RESULT Result = ReadBlockMap(Header, static_cast<UINT32>(FvLength), Volume);
  if (Result.Problem != FlashOk) {
    return Result;
  }
  UINT32 ExtOffset = ViewRead16(Bytes, offsetof(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset));
  if (ExtOffset != 0) {
    return ReadExtHeader(Bytes, ExtOffset, Volume);
  }
  // HeaderLength is at most 0xFFFF, so this cannot wrap.
  AlignUp(HeaderLength, 8, &Volume->FilesOffset);
  return FlashOkResult();
}

FLASH_RESULT NextFirmwareVolume(FLASH_VIEW Image, UINT32 *Cursor, FIRMWARE_VOLUME *Volume) {
  UINT32 Offset;
  if (!AlignUp(*Cursor, 8, &Offset)) {
    return FlashFail(FlashEnd, Image.Origin + Image.Size);
  }
  for (; ViewHolds(Image, Offset, FV_HEADER_FIXED_SIZE); Offset += 8) {
    if (ViewRead32(Image, Offset + SignatureOffset) != EFI_FVH_SIGNATURE) {
      continue;
    }
    FLASH_RESULT Result = ReadFirmwareVolume(Image, Offset, Volume);
    // Past a damaged header too, so that a caller may look on for the next volume.
    *Cursor = Result.Problem == FlashOk ? Offset + Volume->Bytes.Size : Offset + 8;
    return Result;
  }
  return FlashFail(FlashEnd, Image.Origin + Image.Size);
}

bool FindFirmwareVolumeSignature(FLASH_VIEW Image, UINT32 From, UINT32 *Offset) {
  for (UINT32 At = From; ViewHolds(Image, At, FV_HEADER_FIXED_SIZE); ++At) {
    if (ViewRead8(Image, At + SignatureOffset) == '_' && ViewRead32(Image, At + SignatureOffset) == EFI_FVH_SIGNATURE) {
      *Offset = At;
      return true;
    }
  }
  return false;
}

bool FirmwareVolumeHeaderSums(FLASH_VIEW Image, UINT32 Offset) {
  if (!ViewHolds(Image, Offset, FV_HEADER_FIXED_SIZE)) {
    return false;
  }
  UINT32 HeaderLength = ViewRead16(Image, Offset + offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength));
  if (HeaderLength < FV_HEADER_FIXED_SIZE + 2 * BlockMapEntrySize || (HeaderLength & 1) != 0 ||
      !ViewHolds(Image, Offset, HeaderLength)) {
    return false;
  }
  return HeaderSum(SubView(Image, Offset, HeaderLength)) == 0;
}
