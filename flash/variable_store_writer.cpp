// The fault-tolerant write of one variable: the walk that finds the live copy, any copy an
// earlier cut left in deleted transition and the erased tail; the check of every byte the
// write will program; then the programs, each state change a single byte.
#include "flash/variable_store_writer.h"

namespace {

constexpr UINT32 HeaderSize = sizeof(AUTHENTICATED_VARIABLE_HEADER);
constexpr UINT32 StateOffset = offsetof(AUTHENTICATED_VARIABLE_HEADER, State);
constexpr UINT8 VarErased = 0xFF;
constexpr UINT8 VarDeletedFinal = VAR_ADDED & VAR_IN_DELETED_TRANSITION & VAR_DELETED;  // 0x3C

// The new copy as it will lie in flash, byte by byte: the header (its State as finally
// written), the name, the data.
struct NEW_COPY {
  UINT8 Header[HeaderSize];
  const CHAR16 *Name;
  UINT32 NameSize;
  const UINT8 *Data;
  UINT32 DataSize;
  UINT32 Offset;  // in the store
};

struct WALK {
  UINT32 Live;           // offset of the live copy's header, when HasLive
  bool HasLive;
  bool LiveIsAdded;      // the live copy is in state added, not in deleted transition
  UINT32 Tail;           // where the next header goes
  FLASH_PROBLEM Ended;   // why the walk stopped
};

struct WRITER {
  const VARIABLE_STORE *Store;
  const VARIABLE_WRITE_PORT *Port;
  VARIABLE_WRITE_RESULT Result;
};

void Put16(UINT8 *At, UINT16 Value) {
  At[0] = static_cast<UINT8>(Value);
  At[1] = static_cast<UINT8>(Value >> 8);
}

void Put32(UINT8 *At, UINT32 Value) {
  for (UINT32 Index = 0; Index < 4; ++Index) At[Index] = static_cast<UINT8>(Value >> (8 * Index));
}

UINT8 CopyByte(const NEW_COPY *Copy, UINT32 Index) {
  if (Index < HeaderSize) return Copy->Header[Index];
  Index -= HeaderSize;
  if (Index < Copy->NameSize) {
    UINT16 Character = static_cast<UINT16>(Copy->Name[Index / 2]);
    return static_cast<UINT8>((Index & 1) ? Character >> 8 : Character);
  }
  return Copy->Data[Index - Copy->NameSize];
}

bool SameName(FLASH_VIEW Stored, const CHAR16 *Name, UINT32 NameSize) {
  if (Stored.Size != NameSize) return false;
  for (UINT32 Offset = 0; Offset < NameSize; Offset += 2) {
    if (ViewRead16(Stored, Offset) != static_cast<UINT16>(Name[Offset / 2])) return false;
  }
  return true;
}

bool IsCopyOf(const STORED_VARIABLE *Stored, const CHAR16 *Name, UINT32 NameSize, const EFI_GUID *VendorGuid) {
  return SameName(Stored->Name, Name, NameSize) && FlashGuidEqual(Stored->VendorGuid, VendorGuid);
}

// The live copy as the readers choose it (the first added one, else the first added and in
// deleted transition), and the erased tail.
WALK Walk(const VARIABLE_STORE *Store, const CHAR16 *Name, UINT32 NameSize, const EFI_GUID *VendorGuid) {
  WALK Found = {0, false, false, 0, FlashOk};
  UINT32 Cursor = FIRST_VARIABLE_OFFSET;
  for (;;) {
    UINT32 At = Cursor;
    STORED_VARIABLE Stored;
    FLASH_RESULT Result = NextVariable(Store, &Cursor, &Stored);
    if (Result.Problem != FlashOk) {
      Found.Ended = Result.Problem;
      // FlashEnd: the header that is not one lies at the aligned cursor.
      if (!AlignUp(At, 4, &Found.Tail)) Found.Tail = Store->Bytes.Size;
      return Found;
    }
    if (!IsCopyOf(&Stored, Name, NameSize, VendorGuid) || Found.LiveIsAdded) continue;
    UINT32 Offset = Stored.Header.Origin - Store->Bytes.Origin;
    if (Stored.State == VAR_ADDED) {
      Found = {Offset, true, true, 0, FlashOk};
    } else if (Stored.State == VAR_ADDED_IN_DELETED_TRANSITION && !Found.HasLive) {
      Found = {Offset, true, false, 0, FlashOk};
    }
  }
}

bool CanTake(const WRITER *Writer, UINT32 Offset, UINT8 Value) {
  UINT8 Current = ViewRead8(Writer->Store->Bytes, Offset);
  return (Current & Value) == Value;
}

bool Refuse(WRITER *Writer, VARIABLE_WRITE_STATUS Status, UINT32 Offset) {
  Writer->Result.Status = Status;
  Writer->Result.Offset = Offset;
  return false;
}

// One byte: nothing to do when it already holds Value; a program otherwise.
bool Program(WRITER *Writer, UINT32 Offset, UINT8 Value) {
  if (ViewRead8(Writer->Store->Bytes, Offset) == Value) return true;
  if (!CanTake(Writer, Offset, Value)) return Refuse(Writer, VariableWriteNeedsErase, Offset);
  Writer->Result.Programs++;
  UINT8 Status = Writer->Port->ProgramByte(Writer->Port->Context, Offset, Value);
  if (Status == FLASH_STATUS_READY) return true;
  Writer->Result.ChipStatus = Status;
  return Refuse(Writer, Status == FLASH_STATUS_READ_ONLY ? VariableWriteReadOnly : VariableWriteProgramFailed, Offset);
}

bool ProgramRange(WRITER *Writer, const NEW_COPY *Copy, UINT32 First, UINT32 End) {
  for (UINT32 Index = First; Index < End; ++Index) {
    if (Index == StateOffset) continue;
    if (!Program(Writer, Copy->Offset + Index, CopyByte(Copy, Index))) return false;
  }
  return true;
}

// Copies of the variable in deleted transition that a live added copy already replaces: an
// update cut after its new copy was added. They are the first thing deleted.
bool DeleteStaleCopies(WRITER *Writer, const CHAR16 *Name, UINT32 NameSize, const EFI_GUID *VendorGuid,
                       const WALK *Found, bool CheckOnly) {
  if (!Found->LiveIsAdded) return true;
  UINT32 Cursor = FIRST_VARIABLE_OFFSET;
  STORED_VARIABLE Stored;
  while (NextVariable(Writer->Store, &Cursor, &Stored).Problem == FlashOk) {
    if (Stored.State != VAR_ADDED_IN_DELETED_TRANSITION || !IsCopyOf(&Stored, Name, NameSize, VendorGuid)) continue;
    UINT32 State = Stored.Header.Origin - Writer->Store->Bytes.Origin + StateOffset;
    if (CheckOnly ? !CanTake(Writer, State, VarDeletedFinal) : !Program(Writer, State, VarDeletedFinal)) {
      return CheckOnly ? Refuse(Writer, VariableWriteNeedsErase, State) : false;
    }
  }
  return true;
}

// Every byte the write will program can take its value: the new copy over the erased tail,
// the old copy's State.
bool CheckAll(WRITER *Writer, const NEW_COPY *Copy, const WALK *Found) {
  UINT32 Size = HeaderSize + Copy->NameSize + Copy->DataSize;
  for (UINT32 Index = 0; Index < Size; ++Index) {
    UINT8 Value = Index == StateOffset ? VAR_ADDED : CopyByte(Copy, Index);
    if (!CanTake(Writer, Copy->Offset + Index, Value)) return Refuse(Writer, VariableWriteNeedsErase, Copy->Offset + Index);
  }
  if (Found->HasLive && !CanTake(Writer, Found->Live + StateOffset, VarDeletedFinal)) {
    return Refuse(Writer, VariableWriteNeedsErase, Found->Live + StateOffset);
  }
  return true;
}

bool WriteInOrder(WRITER *Writer, const NEW_COPY *Copy, const WALK *Found) {
  UINT32 NewState = Copy->Offset + StateOffset;
  UINT32 OldState = Found->Live + StateOffset;
  return (!Found->HasLive || Program(Writer, OldState, VAR_ADDED_IN_DELETED_TRANSITION)) &&
         ProgramRange(Writer, Copy, 0, HeaderSize) && Program(Writer, NewState, VAR_HEADER_VALID_ONLY) &&
         ProgramRange(Writer, Copy, HeaderSize, HeaderSize + Copy->NameSize + Copy->DataSize) &&
         Program(Writer, NewState, VAR_ADDED) && (!Found->HasLive || Program(Writer, OldState, VarDeletedFinal));
}

void FillHeader(NEW_COPY *Copy, const EFI_GUID *VendorGuid, UINT32 Attributes) {
  for (UINT32 Index = 0; Index < HeaderSize; ++Index) Copy->Header[Index] = 0;
  Put16(Copy->Header + offsetof(AUTHENTICATED_VARIABLE_HEADER, StartId), VARIABLE_DATA);
  Copy->Header[StateOffset] = VarErased;
  Put32(Copy->Header + offsetof(AUTHENTICATED_VARIABLE_HEADER, Attributes), Attributes);
  Put32(Copy->Header + offsetof(AUTHENTICATED_VARIABLE_HEADER, NameSize), Copy->NameSize);
  Put32(Copy->Header + offsetof(AUTHENTICATED_VARIABLE_HEADER, DataSize), Copy->DataSize);
  const UINT8 *Vendor = reinterpret_cast<const UINT8 *>(VendorGuid);
  for (UINT32 Index = 0; Index < sizeof(EFI_GUID); ++Index) {
    Copy->Header[offsetof(AUTHENTICATED_VARIABLE_HEADER, VendorGuid) + Index] = Vendor[Index];
  }
}

}  // namespace

VARIABLE_WRITE_RESULT WriteVariable(const VARIABLE_STORE *Store, const VARIABLE_WRITE_PORT *Port,
                                    const CHAR16 *Name, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                    const UINT8 *Data, UINT32 DataSize) {
  WRITER Writer = {Store, Port, {VariableWritten, 0, 0, 0, 0, FALSE}};
  UINT32 Limit = Store->Bytes.Size;
  UINT32 Characters = 0;
  while (Characters < Limit / 2 && Name[Characters] != 0) ++Characters;
  if (Characters == 0 || Characters >= Limit / 2) {
    Refuse(&Writer, VariableWriteBadName, 0);
    return Writer.Result;
  }
  NEW_COPY Copy = {{}, Name, (Characters + 1) * 2, Data, DataSize, 0};
  WALK Found = Walk(Store, Name, Copy.NameSize, VendorGuid);
  if (Found.Ended != FlashEnd) {
    Refuse(&Writer, VariableWriteTornTail, Found.Tail);
    return Writer.Result;
  }
  Copy.Offset = Found.Tail;
  // Free space, header, name and data, each compared against what is left so none can wrap.
  UINT32 Free = Found.Tail <= Limit ? Limit - Found.Tail : 0;
  if (Free < HeaderSize || Free - HeaderSize < Copy.NameSize || Free - HeaderSize - Copy.NameSize < DataSize) {
    Refuse(&Writer, VariableWriteNoRoom, Found.Tail);
    return Writer.Result;
  }
  FillHeader(&Copy, VendorGuid, Attributes);
  if (!DeleteStaleCopies(&Writer, Name, Copy.NameSize, VendorGuid, &Found, true) || !CheckAll(&Writer, &Copy, &Found) ||
      !DeleteStaleCopies(&Writer, Name, Copy.NameSize, VendorGuid, &Found, false) ||
      !WriteInOrder(&Writer, &Copy, &Found)) {
    return Writer.Result;
  }
  Writer.Result.Offset = Copy.Offset;
  return Writer.Result;
}

const char *VariableWriteStatusText(VARIABLE_WRITE_STATUS Status) {
  switch (Status) {
    case VariableWritten:
      return "written";
    case VariableWriteBadName:
      return "the name is empty or longer than the store";
    case VariableWriteNoRoom:
      return "no room: the store's erased space cannot hold the new copy (space is not reclaimed)";
    case VariableWriteTornTail:
      return "the store ends in a header that does not read";
    case VariableWriteNeedsErase:
      return "a byte would need a bit to go from 0 to 1, which only an erase can do";
    case VariableWriteReadOnly:
      return "the chip answered 0x90: the unit is read-only";
    case VariableWriteProgramFailed:
      return "the chip reported a failed program";
    case VariableWriteNoStore:
      return "neither region of the unit holds a variable store that reads";
    case VariableWriteEraseFailed:
      return "the chip reported a failed erase";
  }
  return "unknown status";
}
