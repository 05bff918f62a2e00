// The unit's writer: which region the readers take, the in-place write when the store allows
// it, the deletion in the order that keeps the reader's choice until its last program, and
// the reclaim into the spare region with the volume's signature as its commit.
#include "flash/variable_unit_writer.h"

#include "flash/firmware_volume_reader.h"
#include "records/firmware_volume.h"

namespace {

constexpr UINT32 HeaderSize = sizeof(AUTHENTICATED_VARIABLE_HEADER);
constexpr UINT32 StateOffset = offsetof(AUTHENTICATED_VARIABLE_HEADER, State);
constexpr UINT32 SignatureOffset = offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature);
constexpr UINT32 SignatureSize = sizeof(UINT32);
constexpr UINT8 Erased = 0xFF;
constexpr UINT8 VarDeletedFinal = VAR_ADDED & VAR_IN_DELETED_TRANSITION & VAR_DELETED;  // 0x3C

struct UNIT_WRITER {
  const VARIABLE_UNIT *Unit;
  const VARIABLE_UNIT_PORT *Port;
  VARIABLE_WRITE_RESULT Result;
};

// The variable a write or a deletion changes.
struct CHANGE {
  const CHAR16 *Name;
  UINT32 NameSize;  // its zero included
  const EFI_GUID *VendorGuid;
  BOOLEAN Writes;   // FALSE for a deletion
  UINT32 Attributes;
  const UINT8 *Data;
  UINT32 DataSize;
};

// The copies of the changed variable that a reader could take, and how the store ends.
struct COPIES {
  UINT32 Added;       // in state added
  UINT32 Transition;  // added and in deleted transition
  BOOLEAN Torn;       // the walk ended in a header that does not read
};

UINT32 RegionSize(const VARIABLE_UNIT *Unit) { return Unit->Bytes.Size / 2; }

// Offsets in the unit: a store's views keep the unit's origin.
UINT32 UnitOffset(const VARIABLE_UNIT *Unit, FLASH_VIEW View) { return View.Origin - Unit->Bytes.Origin; }

BOOLEAN ReadRegion(const VARIABLE_UNIT *Unit, UINT32 Region, VARIABLE_STORE *Store) {
  FIRMWARE_VOLUME Volume;
  UINT32 Base = Region * RegionSize(Unit);
  if (ReadFirmwareVolume(Unit->Bytes, Base, &Volume).Problem != FlashOk ||
      !FlashGuidEqual(Volume.FileSystemGuid, &EFI_SYSTEM_NV_DATA_FV_GUID)) {
    return FALSE;
  }
  // Does the volume end inside its region? One that runs into the other is no region's.
  if (Volume.Bytes.Size > RegionSize(Unit)) return FALSE;
  return ReadVolumeVariableStore(&Volume, Store).Problem == FlashOk;
}

BOOLEAN ViewsEqual(FLASH_VIEW Left, FLASH_VIEW Right) {
  if (Left.Size != Right.Size) return FALSE;
  for (UINT32 Offset = 0; Offset < Left.Size; ++Offset) {
    if (ViewRead8(Left, Offset) != ViewRead8(Right, Offset)) return FALSE;
  }
  return TRUE;
}

BOOLEAN IsChanged(const STORED_VARIABLE *Stored, const CHANGE *Change) {
  if (Stored->Name.Size != Change->NameSize || !FlashGuidEqual(Stored->VendorGuid, Change->VendorGuid)) return FALSE;
  for (UINT32 Offset = 0; Offset < Change->NameSize; Offset += 2) {
    if (ViewRead16(Stored->Name, Offset) != static_cast<UINT16>(Change->Name[Offset / 2])) return FALSE;
  }
  return TRUE;
}

BOOLEAN SameVariable(const STORED_VARIABLE *Left, const STORED_VARIABLE *Right) {
  return ViewsEqual(Left->Name, Right->Name) && FlashGuidEqual(Left->VendorGuid, Right->VendorGuid);
}

// TRUE when a reader looking for Copy's variable takes Copy itself: its name reads, and it is
// the first added copy, or the first added and in deleted transition where none is added.
BOOLEAN ReaderTakes(const VARIABLE_STORE *Store, const STORED_VARIABLE *Copy) {
  if (!VariableNameIsWhole(Copy->Name)) return FALSE;
  UINT32 Cursor = FIRST_VARIABLE_OFFSET;
  STORED_VARIABLE Stored;
  const UINT8 *FirstTransition = nullptr;
  while (NextVariable(Store, &Cursor, &Stored).Problem == FlashOk) {
    if (!SameVariable(&Stored, Copy)) continue;
    if (Stored.State == VAR_ADDED) return Stored.Header.Bytes == Copy->Header.Bytes;
    if (Stored.State == VAR_ADDED_IN_DELETED_TRANSITION && FirstTransition == nullptr) {
      FirstTransition = Stored.Header.Bytes;
    }
  }
  return FirstTransition == Copy->Header.Bytes;
}

COPIES CountCopies(const VARIABLE_STORE *Store, const CHANGE *Change) {
  COPIES Copies = {0, 0, FALSE};
  UINT32 Cursor = FIRST_VARIABLE_OFFSET;
  STORED_VARIABLE Stored;
  FLASH_RESULT Result;
  while ((Result = NextVariable(Store, &Cursor, &Stored)).Problem == FlashOk) {
    if (!IsChanged(&Stored, Change)) continue;
    if (Stored.State == VAR_ADDED) Copies.Added++;
    if (Stored.State == VAR_ADDED_IN_DELETED_TRANSITION) Copies.Transition++;
  }
  Copies.Torn = Result.Problem != FlashEnd;
  return Copies;
}

BOOLEAN Refuse(UNIT_WRITER *Writer, VARIABLE_WRITE_STATUS Status, UINT32 Offset) {
  Writer->Result.Status = Status;
  Writer->Result.Offset = Offset;
  return FALSE;
}

BOOLEAN ChipAnswer(UNIT_WRITER *Writer, UINT8 Status, VARIABLE_WRITE_STATUS Failed, UINT32 Offset) {
  if (Status == FLASH_STATUS_READY) return TRUE;
  Writer->Result.ChipStatus = Status;
  return Refuse(Writer, Status == FLASH_STATUS_READ_ONLY ? VariableWriteReadOnly : Failed, Offset);
}

BOOLEAN Program(UNIT_WRITER *Writer, UINT32 Offset, UINT8 Value) {
  UINT8 Current = ViewRead8(Writer->Unit->Bytes, Offset);
  if (Current == Value) return TRUE;
  if ((Current & Value) != Value) return Refuse(Writer, VariableWriteNeedsErase, Offset);
  Writer->Result.Programs++;
  return ChipAnswer(Writer, Writer->Port->ProgramByte(Writer->Port->Context, Offset, Value),
                    VariableWriteProgramFailed, Offset);
}

BOOLEAN BlockErased(const VARIABLE_UNIT *Unit, UINT32 Offset) {
  for (UINT32 Index = 0; Index < Unit->BlockSize; ++Index) {
    if (ViewRead8(Unit->Bytes, Offset + Index) != Erased) return FALSE;
  }
  return TRUE;
}

// The region's blocks in order, the first (the volume's header) first; erased ones skipped.
BOOLEAN EraseRegion(UNIT_WRITER *Writer, UINT32 Region) {
  const VARIABLE_UNIT *Unit = Writer->Unit;
  UINT32 Base = Region * RegionSize(Unit);
  for (UINT32 Offset = Base; Offset - Base < RegionSize(Unit); Offset += Unit->BlockSize) {
    if (BlockErased(Unit, Offset)) continue;
    Writer->Result.Erases++;
    if (!ChipAnswer(Writer, Writer->Port->EraseBlock(Writer->Port->Context, Offset), VariableWriteEraseFailed,
                    Offset)) {
      return FALSE;
    }
  }
  return TRUE;
}

// The store the readers take; the other region erased first when it reads too (a reclaim
// cut after its commit into the second region, which no reader takes while the first reads),
// so that a finished write leaves one store for any tool that lists them all.
BOOLEAN TakeStore(UNIT_WRITER *Writer, VARIABLE_STORE *Store, UINT32 *Region) {
  VARIABLE_STORE Second;
  if (ReadUnitStore(Writer->Unit, Store, Region).Problem != FlashOk) {
    return Refuse(Writer, VariableWriteNoStore, 0);
  }
  if (*Region == 0 && ReadRegion(Writer->Unit, 1, &Second)) return EraseRegion(Writer, 1);
  return TRUE;
}

// The new copy's header, State added: in the spare no reader looks until the commit.
VOID FillHeader(UINT8 *Header, const CHANGE *Change) {
  for (UINT32 Index = 0; Index < HeaderSize; ++Index) Header[Index] = 0;
  auto Put = [Header](UINT32 At, UINT32 Value, UINT32 Size) {
    for (UINT32 Index = 0; Index < Size; ++Index) Header[At + Index] = static_cast<UINT8>(Value >> (8 * Index));
  };
  Put(offsetof(AUTHENTICATED_VARIABLE_HEADER, StartId), VARIABLE_DATA, 2);
  Header[StateOffset] = VAR_ADDED;
  Put(offsetof(AUTHENTICATED_VARIABLE_HEADER, Attributes), Change->Attributes, 4);
  Put(offsetof(AUTHENTICATED_VARIABLE_HEADER, NameSize), Change->NameSize, 4);
  Put(offsetof(AUTHENTICATED_VARIABLE_HEADER, DataSize), Change->DataSize, 4);
  const UINT8 *Vendor = reinterpret_cast<const UINT8 *>(Change->VendorGuid);
  for (UINT32 Index = 0; Index < sizeof(EFI_GUID); ++Index) {
    Header[offsetof(AUTHENTICATED_VARIABLE_HEADER, VendorGuid) + Index] = Vendor[Index];
  }
}

UINT8 NewCopyByte(const UINT8 *Header, const CHANGE *Change, UINT32 Index) {
  if (Index < HeaderSize) return Header[Index];
  Index -= HeaderSize;
  if (Index < Change->NameSize) {
    UINT16 Character = static_cast<UINT16>(Change->Name[Index / 2]);
    return static_cast<UINT8>((Index & 1) ? Character >> 8 : Character);
  }
  return Change->Data[Index - Change->NameSize];
}

// Room for Size more bytes at *At (a 4-byte boundary) in a store of Limit bytes; *At then
// past them, on the next boundary.
BOOLEAN Reserve(UINT32 *At, UINT32 Size, UINT32 Limit) {
  if (Size > Limit || *At > Limit - Size) return FALSE;
  *At += Size;
  if (*At == Limit) return TRUE;
  return AlignUp(*At, 4, At) && *At <= Limit;
}

BOOLEAN Kept(const VARIABLE_STORE *Store, const STORED_VARIABLE *Stored, const CHANGE *Change) {
  return (Change == nullptr || !IsChanged(Stored, Change)) && ReaderTakes(Store, Stored);
}

UINT32 RecordSize(const STORED_VARIABLE *Stored) { return HeaderSize + Stored->Name.Size + Stored->Data.Size; }

// Does the compacted store, the change applied, fit the store's Size?
BOOLEAN CompactedFits(const VARIABLE_STORE *Store, const CHANGE *Change) {
  UINT32 Limit = Store->Bytes.Size;
  UINT32 At = FIRST_VARIABLE_OFFSET;
  UINT32 Cursor = FIRST_VARIABLE_OFFSET;
  STORED_VARIABLE Stored;
  while (NextVariable(Store, &Cursor, &Stored).Problem == FlashOk) {
    if (Kept(Store, &Stored, Change) && !Reserve(&At, RecordSize(&Stored), Limit)) return FALSE;
  }
  if (Change == nullptr || !Change->Writes) return TRUE;
  // Each part against what is left, so that the sum cannot wrap.
  if (Limit < HeaderSize || Change->NameSize > Limit - HeaderSize ||
      Change->DataSize > Limit - HeaderSize - Change->NameSize) {
    return FALSE;
  }
  return Reserve(&At, HeaderSize + Change->NameSize + Change->DataSize, Limit);
}

// The spare region, erased, takes the old volume's header (its signature left erased), the
// store's header, each kept copy in state added and the new copy; then the signature.
BOOLEAN Reclaim(UNIT_WRITER *Writer, const VARIABLE_STORE *Store, UINT32 Region, const CHANGE *Change) {
  const VARIABLE_UNIT *Unit = Writer->Unit;
  if (!CompactedFits(Store, Change)) return Refuse(Writer, VariableWriteNoRoom, UnitOffset(Unit, Store->Bytes));
  UINT32 From = Region * RegionSize(Unit);
  UINT32 Spare = (1 - Region) * RegionSize(Unit);
  UINT32 StoreAt = UnitOffset(Unit, Store->Bytes);  // the old volume's header ends here
  UINT32 Shift = Spare - From;                      // wraps for a spare below: offsets stay right
  if (!EraseRegion(Writer, 1 - Region)) return FALSE;
  for (UINT32 Offset = From; Offset < StoreAt + FIRST_VARIABLE_OFFSET; ++Offset) {
    if (Offset - From >= SignatureOffset && Offset - From < SignatureOffset + SignatureSize) continue;
    if (!Program(Writer, Offset + Shift, ViewRead8(Unit->Bytes, Offset))) return FALSE;
  }
  UINT32 At = FIRST_VARIABLE_OFFSET;
  UINT32 Cursor = FIRST_VARIABLE_OFFSET;
  STORED_VARIABLE Stored;
  while (NextVariable(Store, &Cursor, &Stored).Problem == FlashOk) {
    if (!Kept(Store, &Stored, Change)) continue;
    UINT32 Source = UnitOffset(Unit, Stored.Header);
    for (UINT32 Index = 0; Index < RecordSize(&Stored); ++Index) {
      UINT8 Value = Index == StateOffset ? VAR_ADDED : ViewRead8(Unit->Bytes, Source + Index);
      if (!Program(Writer, StoreAt + Shift + At + Index, Value)) return FALSE;
    }
    Reserve(&At, RecordSize(&Stored), Store->Bytes.Size);
  }
  if (Change != nullptr && Change->Writes) {
    UINT8 Header[HeaderSize];
    FillHeader(Header, Change);
    Writer->Result.Offset = StoreAt + Shift + At;
    for (UINT32 Index = 0; Index < HeaderSize + Change->NameSize + Change->DataSize; ++Index) {
      if (!Program(Writer, StoreAt + Shift + At + Index, NewCopyByte(Header, Change, Index))) return FALSE;
    }
  }
  for (UINT32 Index = 0; Index < SignatureSize; ++Index) {
    if (!Program(Writer, Spare + SignatureOffset + Index, ViewRead8(Unit->Bytes, From + SignatureOffset + Index))) {
      return FALSE;
    }
  }
  Writer->Result.Reclaimed = TRUE;
  return EraseRegion(Writer, Region);
}

// The store-relative port WriteVariable programs through, onto the unit's.
struct STORE_PORT_CONTEXT {
  const VARIABLE_UNIT_PORT *Port;
  UINT32 StoreAt;
};

UINT8 ProgramStoreByte(VOID *Context, UINT32 Offset, UINT8 Value) {
  const STORE_PORT_CONTEXT *Store = static_cast<const STORE_PORT_CONTEXT *>(Context);
  return Store->Port->ProgramByte(Store->Port->Context, Store->StoreAt + Offset, Value);
}

// In place when WriteVariable's rules hold and it finds the room: a store that ends where its
// erased tail begins, and no more than one live copy.
BOOLEAN WriteInPlace(UNIT_WRITER *Writer, const VARIABLE_STORE *Store, const CHANGE *Change) {
  COPIES Copies = CountCopies(Store, Change);
  if (Copies.Torn || Copies.Added > 1 || (Copies.Added == 0 && Copies.Transition > 1)) return FALSE;
  STORE_PORT_CONTEXT Context = {Writer->Port, UnitOffset(Writer->Unit, Store->Bytes)};
  VARIABLE_WRITE_PORT Port = {&Context, ProgramStoreByte};
  VARIABLE_WRITE_RESULT Result = WriteVariable(Store, &Port, Change->Name, Change->VendorGuid, Change->Attributes,
                                               Change->Data, Change->DataSize);
  BOOLEAN Untouched = Result.Programs == 0;
  if (Untouched && (Result.Status == VariableWriteNoRoom || Result.Status == VariableWriteTornTail ||
                    Result.Status == VariableWriteNeedsErase)) {
    return FALSE;
  }
  Writer->Result.Status = Result.Status;
  Writer->Result.Offset = Result.Offset + Context.StoreAt;
  Writer->Result.ChipStatus = Result.ChipStatus;
  Writer->Result.Programs += Result.Programs;
  return TRUE;
}

// The last copy the reader would take, added ones before those in deleted transition: the
// reader's choice is the first of that order, so deleting from its end keeps it to the last.
BOOLEAN LastCopyInReaderOrder(const VARIABLE_STORE *Store, const CHANGE *Change, UINT32 *Offset) {
  UINT32 Cursor = FIRST_VARIABLE_OFFSET;
  STORED_VARIABLE Stored;
  const UINT8 *LastAdded = nullptr;
  const UINT8 *LastTransition = nullptr;
  while (NextVariable(Store, &Cursor, &Stored).Problem == FlashOk) {
    if (!IsChanged(&Stored, Change)) continue;
    if (Stored.State == VAR_ADDED) LastAdded = Stored.Header.Bytes;
    if (Stored.State == VAR_ADDED_IN_DELETED_TRANSITION) LastTransition = Stored.Header.Bytes;
  }
  const UINT8 *Last = LastTransition != nullptr ? LastTransition : LastAdded;
  if (Last == nullptr) return FALSE;
  *Offset = Store->Bytes.Origin + static_cast<UINT32>(Last - Store->Bytes.Bytes);
  return TRUE;
}

BOOLEAN DeleteInPlace(UNIT_WRITER *Writer, const VARIABLE_STORE *Store, const CHANGE *Change) {
  UINT32 Header;
  while (LastCopyInReaderOrder(Store, Change, &Header)) {
    if (!Program(Writer, Header - Writer->Unit->Bytes.Origin + StateOffset, VarDeletedFinal)) return FALSE;
  }
  return TRUE;
}

BOOLEAN NameSizeOf(const VARIABLE_STORE *Store, const CHAR16 *Name, UINT32 *NameSize) {
  UINT32 Limit = Store->Bytes.Size / 2;
  UINT32 Characters = 0;
  while (Characters < Limit && Name[Characters] != 0) ++Characters;
  if (Characters == 0 || Characters >= Limit) return FALSE;
  *NameSize = (Characters + 1) * 2;
  return TRUE;
}

VARIABLE_WRITE_RESULT Apply(const VARIABLE_UNIT *Unit, const VARIABLE_UNIT_PORT *Port, CHANGE *Change) {
  UNIT_WRITER Writer = {Unit, Port, {VariableWritten, 0, 0, 0, 0, FALSE}};
  VARIABLE_STORE Store;
  UINT32 Region;
  if (!TakeStore(&Writer, &Store, &Region)) return Writer.Result;
  if (Change == nullptr) {
    Reclaim(&Writer, &Store, Region, nullptr);
    return Writer.Result;
  }
  if (!NameSizeOf(&Store, Change->Name, &Change->NameSize)) {
    Refuse(&Writer, VariableWriteBadName, 0);
    return Writer.Result;
  }
  if (!Change->Writes) {
    DeleteInPlace(&Writer, &Store, Change);
    return Writer.Result;
  }
  if (!WriteInPlace(&Writer, &Store, Change)) Reclaim(&Writer, &Store, Region, Change);
  return Writer.Result;
}

}  // namespace

FLASH_RESULT ReadUnitStore(const VARIABLE_UNIT *Unit, VARIABLE_STORE *Store, UINT32 *Region) {
  for (UINT32 Index = 0; Index < 2; ++Index) {
    if (!ReadRegion(Unit, Index, Store)) continue;
    *Region = Index;
    return FlashOkResult();
  }
  return FlashFail(FlashNotFound, Unit->Bytes.Origin);
}

VARIABLE_WRITE_RESULT WriteUnitVariable(const VARIABLE_UNIT *Unit, const VARIABLE_UNIT_PORT *Port,
                                        const CHAR16 *Name, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                        const UINT8 *Data, UINT32 DataSize) {
  CHANGE Write = {Name, 0, VendorGuid, TRUE, Attributes, Data, DataSize};
  return Apply(Unit, Port, &Write);
}

VARIABLE_WRITE_RESULT DeleteUnitVariable(const VARIABLE_UNIT *Unit, const VARIABLE_UNIT_PORT *Port,
                                         const CHAR16 *Name, const EFI_GUID *VendorGuid) {
  CHANGE Delete = {Name, 0, VendorGuid, FALSE, 0, nullptr, 0};
  return Apply(Unit, Port, &Delete);
}

VARIABLE_WRITE_RESULT ReclaimUnit(const VARIABLE_UNIT *Unit, const VARIABLE_UNIT_PORT *Port) {
  return Apply(Unit, Port, nullptr);
}
