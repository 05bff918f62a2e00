// The store header checks, the walk over variable headers at 4-byte boundaries, and the
// rule that picks the live copy of a variable among those the store still holds.
#include "flash/variable_store_reader.h"

namespace {

constexpr UINT32 HeaderSize = sizeof(AUTHENTICATED_VARIABLE_HEADER);

bool NameIs(FLASH_VIEW Stored, const CHAR16 *Name) {
  UINT32 Offset = 0;
  for (;; ++Name, Offset += 2) {
    if (!ViewHolds(Stored, Offset, 2) || ViewRead16(Stored, Offset) != static_cast<UINT16>(*Name)) {
      return false;
    }
    if (*Name == 0) {
      return Offset + 2 == Stored.Size;
    }
  }
}

}  // namespace

bool VariableNameIsWhole(FLASH_VIEW Name) {
  if (Name.Size < 2 || (Name.Size & 1) != 0) {
    return false;
  }
  for (UINT32 Offset = 0; Offset + 2 < Name.Size; Offset += 2) {
    if (ViewRead16(Name, Offset) == 0) {
      return false;
    }
  }
  return ViewRead16(Name, Name.Size - 2) == 0;
}

FLASH_RESULT ReadVariableStore(FLASH_VIEW Bytes, VARIABLE_STORE *Store) {
  if (!ViewHolds(Bytes, 0, sizeof(VARIABLE_STORE_HEADER))) {
    return FlashFail(FlashTruncated, Bytes.Origin);
  }
  if (!ViewGuidIs(Bytes, offsetof(VARIABLE_STORE_HEADER, Signature), EFI_AUTHENTICATED_VARIABLE_GUID)) {
    return FlashFail(FlashStoreBadSignature, Bytes.Origin);
  }
  UINT32 Size = ViewRead32(Bytes, offsetof(VARIABLE_STORE_HEADER, Size));
  UINT8 Format = ViewRead8(Bytes, offsetof(VARIABLE_STORE_HEADER, Format));
  UINT8 State = ViewRead8(Bytes, offsetof(VARIABLE_STORE_HEADER, State));
  if (Size < sizeof(VARIABLE_STORE_HEADER) || Size > Bytes.Size) {
    return FlashFail(FlashStoreBadSize, Bytes.Origin + offsetof(VARIABLE_STORE_HEADER, Size), Size);
  }
  if (Format != VARIABLE_STORE_FORMATTED) {
    return FlashFail(FlashStoreBadFormat, Bytes.Origin + offsetof(VARIABLE_STORE_HEADER, Format), Format);
  }
  if (State != VARIABLE_STORE_HEALTHY) {
    return FlashFail(FlashStoreBadState, Bytes.Origin + offsetof(VARIABLE_STORE_HEADER, State), State);
  }
  Store->Bytes = SubView(Bytes, 0, Size);
  return FlashOkResult();
}

FLASH_RESULT ReadVolumeVariableStore(const FIRMWARE_VOLUME *Volume, VARIABLE_STORE *Store) {
  // HeaderLength was checked against the volume's length when the volume was read.
  FLASH_VIEW Bytes = Volume->Bytes;
  return ReadVariableStore(SubView(Bytes, Volume->HeaderLength, Bytes.Size - Volume->HeaderLength), Store);
}

FLASH_RESULT NextVariable(const VARIABLE_STORE *Store, UINT32 *Cursor, STORED_VARIABLE *Variable) {
  FLASH_VIEW Bytes = Store->Bytes;
  UINT32 Offset;
  if (!AlignUp(*Cursor, 4, &Offset) || !ViewHolds(Bytes, Offset, sizeof(UINT16))) {
    return FlashFail(FlashEnd, Bytes.Origin + Bytes.Size);
  }
  if (ViewRead16(Bytes, Offset) != VARIABLE_DATA) {
    return FlashFail(FlashEnd, Bytes.Origin + Offset);
  }
  UINT32 At = Bytes.Origin + Offset;
  if (!ViewHolds(Bytes, Offset, HeaderSize)) {
    return FlashFail(FlashVariableCutShort, At, Bytes.Size - Offset);
  }
  FLASH_VIEW Header = SubView(Bytes, Offset, HeaderSize);
  UINT32 NameSize = ViewRead32(Header, offsetof(AUTHENTICATED_VARIABLE_HEADER, NameSize));
  UINT32 DataSize = ViewRead32(Header, offsetof(AUTHENTICATED_VARIABLE_HEADER, DataSize));
  UINT32 NameOffset = Offset + HeaderSize;
  if (!ViewHolds(Bytes, NameOffset, NameSize)) {
    return FlashFail(FlashVariableCutShort, At + offsetof(AUTHENTICATED_VARIABLE_HEADER, NameSize), NameSize);
  }
  if (!ViewHolds(Bytes, NameOffset + NameSize, DataSize)) {
    return FlashFail(FlashVariableCutShort, At + offsetof(AUTHENTICATED_VARIABLE_HEADER, DataSize), DataSize);
  }
  if (NameSize < 2 || (NameSize & 1) != 0) {
    return FlashFail(FlashVariableBadName, At + offsetof(AUTHENTICATED_VARIABLE_HEADER, NameSize), NameSize);
  }
  Variable->Header = Header;
  Variable->Name = SubView(Bytes, NameOffset, NameSize);
  Variable->Data = SubView(Bytes, NameOffset + NameSize, DataSize);
  Variable->VendorGuid =
      reinterpret_cast<const EFI_GUID *>(Header.Bytes + offsetof(AUTHENTICATED_VARIABLE_HEADER, VendorGuid));
  Variable->Attributes = ViewRead32(Header, offsetof(AUTHENTICATED_VARIABLE_HEADER, Attributes));
  Variable->State = ViewRead8(Header, offsetof(AUTHENTICATED_VARIABLE_HEADER, State));
  *Cursor = NameOffset + NameSize + DataSize;
  return FlashOkResult();
}

FLASH_RESULT FindVariable(const VARIABLE_STORE *Store, const CHAR16 *Name, const EFI_GUID *VendorGuid,
                          STORED_VARIABLE *Variable) {
  UINT32 Cursor = FIRST_VARIABLE_OFFSET;
  STORED_VARIABLE Candidate;
  bool HaveCandidate = false;
  for (;;) {
    STORED_VARIABLE Stored;
    FLASH_RESULT Result = NextVariable(Store, &Cursor, &Stored);
    if (Result.Problem != FlashOk) {
      if (!HaveCandidate) {
        return FlashFail(FlashNotFound, Result.Offset, Result.Problem);
      }
      *Variable = Candidate;
      return FlashOkResult();
    }
    if (!NameIs(Stored.Name, Name) || !FlashGuidEqual(Stored.VendorGuid, VendorGuid)) {
      continue;
    }
    if (Stored.State == VAR_ADDED) {
      *Variable = Stored;
      return FlashOkResult();
    }
    if (Stored.State == VAR_ADDED_IN_DELETED_TRANSITION && !HaveCandidate) {
      Candidate = Stored;
      HaveCandidate = true;
    }
  }
}
