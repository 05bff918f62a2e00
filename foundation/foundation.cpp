// The PEI Foundation's services, its HOB list and PPI database, and the records of a run.
// Every service records its arguments before it works and its outputs and status after, so
// that a run on any machine can be compared with a run on any other record for record.
#include "foundation/foundation.h"

#include "foundation/variable2_ppi.h"

#include "records/hob.h"
#include "records/guid.h"

namespace {

// CreateHob lays this over the zeros AppendHob wrote, from the end of the generic header to the
// rounded length. A PEIM that reads a field it never set therefore gets 0xAF bytes, not a zero
// that looks meant. Pool and allocation HOBs keep their zeros.
constexpr UINT8 UNWRITTEN_HOB_BYTE = 0xAF;  // a CreateHob body no Foundation promises
// A descriptor list that never says where it ends is refused after this many entries.
constexpr UINT32 LIST_LIMIT = 256;

// The primary template answers false; the specialisation below is the closer match when both
// arguments are one type, and answers true. Two typedefs of one underlying type count as the same,
// which is why FillValue exists beside Fill.
template <typename A, typename B>
struct IS_SAME {
  static constexpr bool Value = false;
};
template <typename A>
struct IS_SAME<A, A> {
  static constexpr bool Value = true;
};

// Physical addresses become usable pointers through the port, since a host's pointer need not
// equal the platform address. No guard runs here: this serves the Foundation's own accesses, such
// as those to the HOB list.
template <typename T>
T *At(PEI_FOUNDATION *Self, UINT64 Address) {
  return static_cast<T *>(Self->Port.AddressToPointer(Self->Port.Context, Address));
}

// A PEIM's memory, reached only past the port's guard: on a machine whose own memory a PEIM
// cannot read, neither can the Foundation on a PEIM's behalf.
VOID Reach(const PEI_FOUNDATION *Self, const VOID *Pointer, UINTN Length, BOOLEAN Write) {
  // A length of zero skips the guard, so a null pointer with nothing behind it passes, as when
  // GetVariable returns an empty variable to a caller whose Data is null.
  if (Length != 0) Self->Port.Guard(Self->Port.Context, Pointer, Length, Write);
}

template <typename T>
T Peek(const PEI_FOUNDATION *Self, const T *Pointer) {
  // The guard has to come before the dereference. The value returned is a copy, so a caller that
  // tests several fields of a descriptor tests one snapshot of it.
  Reach(Self, Pointer, sizeof(T), FALSE);
  return *Pointer;
}

template <typename T>
VOID Poke(const PEI_FOUNDATION *Self, T *Pointer, T Value) {
  // The guard is asked for write access over the whole object first, so a pointer the port refuses
  // is caught there and not by the assignment.
  Reach(Self, Pointer, sizeof(T), TRUE);
  *Pointer = Value;
}

// Both GUIDs may lie in a PEIM's memory, and CompareGuid does not go through the port, so all 16
// bytes of each are guarded before it reads either.
BOOLEAN SameGuid(const PEI_FOUNDATION *Self, const EFI_GUID *A, const EFI_GUID *B) {
  Reach(Self, A, sizeof(EFI_GUID), FALSE);
  Reach(Self, B, sizeof(EFI_GUID), FALSE);
  return CompareGuid(A, B);
}

// An installed descriptor's GUID against one the platform itself gives.
BOOLEAN InstalledAs(const PEI_FOUNDATION *Self, const EFI_PEI_PPI_DESCRIPTOR *Installed, const EFI_GUID *Guid) {
  // Two steps lead to the GUID, the descriptor and then the pointer inside it, and each is
  // guarded. Guid itself is not, because it comes from the Foundation's own caller and not from a
  // PEIM.
  const EFI_GUID *Own = Peek(Self, Installed).Guid;
  Reach(Self, Own, sizeof(EFI_GUID), FALSE);
  return CompareGuid(Own, Guid);
}

// A name, to the character that ends it.
VOID ReachName(const PEI_FOUNDATION *Self, const CHAR16 *Name) {
  while (Peek(Self, Name) != 0) Name++;
}

// The copy goes through PeiFoundationMoveBytes, so the two ranges may overlap. It does not ask the
// port's guard; a caller that hands it a PEIM's pointer must have called Reach first.
VOID CopyBytes(VOID *To, const VOID *From, UINTN Length) { PeiFoundationMoveBytes(To, From, Length); }

// A field of a record in memory, read or written a byte at a time: the HOB list may lie at
// any address, so its records need not be aligned.
template <typename T>
VOID WriteAt(PEI_FOUNDATION *Self, UINT64 Address, T Value) {
  CopyBytes(At<VOID>(Self, Address), &Value, sizeof(T));
}

template <typename T>
T ReadAt(PEI_FOUNDATION *Self, UINT64 Address) {
  T Value;
  // Value holds nothing until this copy fills every byte of it, so T has to be a plain type that a
  // byte copy can produce, such as an address or a length.
  CopyBytes(&Value, At<VOID>(Self, Address), sizeof(T));
  return Value;
}

VOID FillBytes(VOID *To, UINTN Length, UINT8 Value) {
  UINT8 *Destination = static_cast<UINT8 *>(To);
  for (UINTN Index = 0; Index < Length; Index++) Destination[Index] = Value;
}

// There is no length limit, so both names must end in a zero character. The mismatch test comes
// first: "AB" against "ABC" differs at index 2, zero against C, and the loop ends there without
// reading past the shorter name.
BOOLEAN SameName(const CHAR16 *A, const CHAR16 *B) {
  for (UINT32 Index = 0;; Index++) {
    if (A[Index] != B[Index]) return FALSE;
    if (A[Index] == 0) return TRUE;
  }
}

// ---- Recording a call: the arguments before the service works, the outputs after.

VOID AddValue(PEI_FOUNDATION *Self, FOUNDATION_FIELD Field, FOUNDATION_VALUE_KIND Kind, const VOID *Payload,
              UINT16 Length) {
  FOUNDATION_CALL_VALUE Value = {static_cast<UINT8>(Field), static_cast<UINT8>(Kind), Length};
  // The buffer holds the largest call (a name of PEI_FOUNDATION_NAME_LIMIT characters and a
  // few numbers, or a list of GUIDs), so a value is never dropped in practice; one that would
  // not fit is left out rather than cut.
  if (Length > PEI_FOUNDATION_CALL_BUFFER_SIZE - sizeof(Value) ||
      Self->CallLength > PEI_FOUNDATION_CALL_BUFFER_SIZE - sizeof(Value) - Length) {
    // Nothing has changed yet, so the record stays well formed with one value fewer. The first
    // test of the condition also keeps the second from wrapping: Length is known to fit before it
    // is subtracted from the buffer size.
    return;
  }
  // Each value is a small header followed directly by its payload. Payload lengths differ, so the
  // next header may start at an unaligned offset and is copied as bytes. CallLength and
  // CallValueCount advance together, since the record's header carries the count.
  CopyBytes(Self->CallBuffer + Self->CallLength, &Value, sizeof(Value));
  if (Length != 0) CopyBytes(Self->CallBuffer + Self->CallLength + sizeof(Value), Payload, Length);
  Self->CallLength += sizeof(Value) + Length;
  Self->CallValueCount++;
}

VOID AddNull(PEI_FOUNDATION *Self, FOUNDATION_FIELD Field) {
  AddValue(Self, Field, FOUNDATION_VALUE_KIND::Null, nullptr, 0);
}

// Every number takes eight payload bytes whatever the argument's own width, so a 32-bit UINTN and
// a 64-bit one holding the same value leave the same record.
VOID AddNumber(PEI_FOUNDATION *Self, FOUNDATION_FIELD Field, FOUNDATION_VALUE_KIND Kind, UINT64 Number) {
  AddValue(Self, Field, Kind, &Number, sizeof(Number));
}

// A pointer into the platform's memory is its physical address; one into the caller's own
// memory is told as such.
VOID AddPointer(PEI_FOUNDATION *Self, FOUNDATION_FIELD Field, const VOID *Pointer) {
  if (Pointer == nullptr) return AddNull(Self, Field);
  UINT64 Address;
  // When the pointer has no platform address, only its kind is recorded. The host's own pointer
  // value stays out of the record, where it would make equal runs differ.
  if (!Self->Port.PointerToAddress(Self->Port.Context, Pointer, &Address)) {
    return AddValue(Self, Field, FOUNDATION_VALUE_KIND::HostPointer, nullptr, 0);
  }
  AddNumber(Self, Field, FOUNDATION_VALUE_KIND::Address, Address);
}

VOID AddGuid(PEI_FOUNDATION *Self, FOUNDATION_FIELD Field, const EFI_GUID *Guid) {
  if (Guid == nullptr) return AddNull(Self, Field);
  UINT64 Address;
  // Readability is asked only for a GUID that has a platform address; one that cannot be read is
  // recorded by that address and does not fault here. A pointer with no platform address goes
  // straight on to be copied.
  if (Self->Port.PointerToAddress(Self->Port.Context, Guid, &Address) &&
      !Self->Port.Readable(Self->Port.Context, Address, sizeof(EFI_GUID))) {
    return AddNumber(Self, Field, FOUNDATION_VALUE_KIND::UnreadableGuid, Address);
  }
  AddValue(Self, Field, FOUNDATION_VALUE_KIND::Guid, Guid, sizeof(EFI_GUID));
}

// The name is read as the PEIM gave it: an unreadable name faults here, before the call is written.
VOID AddName(PEI_FOUNDATION *Self, FOUNDATION_FIELD Field, const CHAR16 *Name) {
  if (Name == nullptr) return AddNull(Self, Field);
  // Length counts characters and stops at the limit before the next one is read. The payload is in
  // bytes and leaves out the ending zero: a name of 4 characters is recorded as 8 bytes.
  UINT32 Length = 0;
  while (Length < PEI_FOUNDATION_NAME_LIMIT && Peek(Self, &Name[Length]) != 0) Length++;
  AddValue(Self, Field, FOUNDATION_VALUE_KIND::Name, Name, static_cast<UINT16>(Length * sizeof(CHAR16)));
}

VOID WriteCall(PEI_FOUNDATION *Self, UINT16 Type, UINT32 Index, FOUNDATION_SERVICE Service, UINT8 Flags,
               EFI_STATUS Status) {
  // The header goes into the room PeiFoundationBeginValues left at the front of CallBuffer, so
  // that must have run before any value was added. CallLength already counts this room. The values
  // stay in the buffer afterwards until the next BeginValues.
  FOUNDATION_CALL_RECORD Header = {Index, static_cast<UINT8>(Service), Flags, Self->CallValueCount, Status};
  CopyBytes(Self->CallBuffer, &Header, sizeof(Header));
  PeiFoundationWriteRecord(Self, Type, Self->CallBuffer, static_cast<UINT16>(Self->CallLength));
}

// A service whose work may call back into the Foundation (a notification) begins its
// outputs afresh once the work is done.
EFI_STATUS FinishFresh(PEI_FOUNDATION *Self, UINT32 Call, FOUNDATION_SERVICE Service, EFI_STATUS Status) {
  // A callback's own service calls use the same CallBuffer and leave their last outputs in it.
  // Without this reset, an InstallPpi whose callback called GetBootMode would end with that call's
  // boot mode among its outputs.
  PeiFoundationBeginValues(Self);
  return PeiFoundationFinish(Self, Call, Service, Status);
}

// For CopyMem and SetMem, which return nothing: the flags stay 0, so the zero in the status field
// is not marked as a status the way PeiFoundationFinish marks one.
VOID FinishWithoutStatus(PEI_FOUNDATION *Self, UINT32 Call, FOUNDATION_SERVICE Service) {
  WriteCall(Self, FOUNDATION_RECORD_CALL_END, Call, Service, 0, 0);
}

EFI_STATUS RecordUnsupported(FOUNDATION_SERVICE Service, BOOLEAN ReturnsStatus) {
  // The arguments of these slots are of any type, so neither the services pointer is checked nor
  // the stack noted, as Called does. The call record carries no values, and the end record's flags
  // tell whether the slot has a status to give.
  PEI_FOUNDATION *Self = PeiFoundationOfRun();
  PeiFoundationBeginValues(Self);
  UINT32 Call = PeiFoundationRecordCall(Self, Service);
  UINT8 Flags = FOUNDATION_CALL_UNSUPPORTED | (ReturnsStatus ? FOUNDATION_CALL_HAS_STATUS : 0);
  WriteCall(Self, FOUNDATION_RECORD_CALL_END, Call, Service, Flags, ReturnsStatus ? EFI_UNSUPPORTED : 0);
  return EFI_UNSUPPORTED;
}

// The Foundation a service was called on, its stack noted; a services pointer the Foundation
// never gave ends the run.
PEI_FOUNDATION *Called(const EFI_PEI_SERVICES **PeiServices, const VOID *FirstArgument) {
  // FirstArgument is the address of the service's own first parameter, which
  // PeiFoundationNoteStack takes as the stack position of the call. The check compares the address
  // of the table pointer, not the table: a copy of that pointer kept elsewhere does not match.
  PEI_FOUNDATION *Self = PeiFoundationOfRun();
  PeiFoundationNoteStack(Self, FirstArgument);
  if (PeiServices != Self->Services) Self->Port.Abandon(Self->Port.Context);
  return Self;
}

// The scenario's failure for Service: an error is returned before the service does anything.
BOOLEAN Injected(const PEI_FOUNDATION *Self, FOUNDATION_SERVICE Service, EFI_STATUS *Status) {
  // Entries holding a warning are passed over here and left to SuccessOrWarning. Status is written
  // only when the answer is TRUE. PeiFoundationFail keeps one entry for each service, so the first
  // match is the whole answer.
  for (UINT32 Index = 0; Index < Self->FailCount; Index++) {
    if (Self->Failures[Index].Service == Service && EFI_ERROR(Self->Failures[Index].Status)) {
      *Status = Self->Failures[Index].Status;
      return TRUE;
    }
  }
  return FALSE;
}

// A warning is returned after the service did its work.
EFI_STATUS SuccessOrWarning(const PEI_FOUNDATION *Self, FOUNDATION_SERVICE Service) {
  // An error set for the service has already made it return through Injected, so what is found
  // here is a warning or a plain success. With no entry the service succeeds.
  for (UINT32 Index = 0; Index < Self->FailCount; Index++) {
    if (Self->Failures[Index].Service == Service) return Self->Failures[Index].Status;
  }
  return EFI_SUCCESS;
}

// ---- The HOB list.

// A field of the PHIT HOB.
UINT64 PhitField(const PEI_FOUNDATION *Self, UINT32 Offset) { return Self->Layout.HobList + Offset; }

// HobEnd is the address of the end HOB itself, so the next append overwrites it. The PHIT has to
// follow: with a HOB list at 0x1000 and only the 56-byte PHIT in it, EfiEndOfHobList becomes
// 0x1038 and EfiFreeMemoryBottom 0x1040.
VOID WriteEndHob(PEI_FOUNDATION *Self) {
  EFI_HOB_GENERIC_HEADER End = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  CopyBytes(At<VOID>(Self, Self->HobEnd), &End, sizeof(End));
  WriteAt<EFI_PHYSICAL_ADDRESS>(Self, PhitField(Self, offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList)),
                                Self->HobEnd);
  WriteAt<EFI_PHYSICAL_ADDRESS>(Self, PhitField(Self, offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryBottom)),
                                Self->HobEnd + sizeof(EFI_HOB_GENERIC_HEADER));
}

// TRUE when PlacedLength more bytes, and the end HOB after them, still fit.
BOOLEAN HobFits(const PEI_FOUNDATION *Self, UINT32 PlacedLength) {
  // Used leaves out the present end HOB, because an append replaces it. With a list of 0x1000
  // bytes, 0xFE0 used and 24 to place, Wanted is 32 and 0x1000 - 0x20 is 0xFE0: an exact fit. The
  // 64-bit sum and the first comparison keep the arithmetic from wrapping.
  UINT32 Used = Self->HobEnd - Self->Layout.HobList;
  UINT64 Wanted = static_cast<UINT64>(PlacedLength) + sizeof(EFI_HOB_GENERIC_HEADER);
  return !(Wanted > Self->Layout.HobListSize || Used > Self->Layout.HobListSize - Wanted);
}

// A HOB of HobLength over PlacedLength zeroed bytes where the end HOB stood, and the end HOB
// after it; 0 when it would not fit with the end HOB.
UINT32 AppendHob(PEI_FOUNDATION *Self, UINT16 Type, UINT16 HobLength, UINT32 PlacedLength) {
  // A refusal leaves the list untouched. Zero can stand for failure because the PHIT comes first
  // in the list, so no appended HOB begins at address 0.
  if (!HobFits(Self, PlacedLength)) return 0;
  UINT32 Hob = Self->HobEnd;
  FillBytes(At<VOID>(Self, Hob), PlacedLength, 0);
  // HobLength is what the header claims and PlacedLength the room really taken. They are separate
  // so that PeiFoundationInsertHob can place a HOB whose stated length is shorter than its own
  // header.
  EFI_HOB_GENERIC_HEADER Header = {Type, HobLength, 0};
  CopyBytes(At<VOID>(Self, Hob), &Header, PlacedLength < sizeof(Header) ? PlacedLength : sizeof(Header));
  // HobEnd must move before WriteEndHob, which writes at HobEnd. Until that call the list has no
  // end marker, since the old one was just overwritten.
  Self->HobEnd = Hob + PlacedLength;
  WriteEndHob(Self);
  return Hob;
}

UINT32 AddMemoryAllocationHob(PEI_FOUNDATION *Self, UINT64 Base, UINT64 Length, EFI_MEMORY_TYPE Type) {
  UINT32 Hob = AppendHob(Self, EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof(EFI_HOB_MEMORY_ALLOCATION),
                         sizeof(EFI_HOB_MEMORY_ALLOCATION));
  if (Hob == 0) return 0;
  // AppendHob has already written the generic header, so only the descriptor is filled in.
  // Starting from an empty one leaves the fields not set here, the name among them, at zero.
  EFI_HOB_MEMORY_ALLOCATION_HEADER Allocation = {};
  Allocation.MemoryBaseAddress = Base;
  Allocation.MemoryLength = Length;
  Allocation.MemoryType = Type;
  CopyBytes(At<VOID>(Self, Hob + offsetof(EFI_HOB_MEMORY_ALLOCATION, AllocDescriptor)), &Allocation,
            sizeof(Allocation));
  return Hob;
}

// ---- The PPI database: the descriptors PEIMs installed, in the order they were installed,
// and the notifications registered on them.

BOOLEAN IsPpi(const EFI_PEI_PPI_DESCRIPTOR &Descriptor) {
  // A null Ppi pointer is accepted, since a PPI may serve as a mere signal. The flag and the GUID
  // are what the database and the lookups depend on.
  return (Descriptor.Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) != 0 && Descriptor.Guid != nullptr;
}

BOOLEAN IsNotification(const EFI_PEI_NOTIFY_DESCRIPTOR &Descriptor) {
  // Either notification kind in the mask is enough. The two are not told apart later:
  // NotifyInstalled and NotifyInDatabase call both on the spot, with no queue for a later
  // dispatch.
  return (Descriptor.Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES) != 0 && Descriptor.Guid != nullptr &&
         Descriptor.Notify != nullptr;
}

BOOLEAN Last(UINTN Flags) { return (Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0; }

// The entries of a PPI or notification list, up to the one that ends it; 0 for a list with
// an entry that is not one, or longer than any list the Foundation takes.
template <typename DESCRIPTOR>
UINT32 ListLength(const PEI_FOUNDATION *Self, const DESCRIPTOR *List, BOOLEAN (*Valid)(const DESCRIPTOR &)) {
  // The entry that ends the list is counted too, so a good list has at least one entry and 0 is
  // free to mean refusal. A list whose 256th entry ends it gives 256; a 257th valid entry makes
  // the answer 0.
  UINT32 Count = 0;
  for (const DESCRIPTOR *Entry = List;; Entry++) {
    DESCRIPTOR Read = Peek(Self, Entry);
    if (!Valid(Read) || ++Count > LIST_LIMIT) return 0;
    if (Last(Read.Flags)) return Count;
  }
}

VOID NotifyInstalled(PEI_FOUNDATION *Self, const EFI_PEI_PPI_DESCRIPTOR *Descriptor) {
  // A copy of the registrations: a callback may register more of its own.
  const EFI_PEI_NOTIFY_DESCRIPTOR *Registered[PEI_FOUNDATION_NOTIFY_LIMIT];
  // The count is taken once, so a notification registered by a callback during this loop is not
  // visited here. NotifyInDatabase fires it itself, as the PPI is already in the database by then.
  UINT32 Count = Self->NotifyCount;
  for (UINT32 Index = 0; Index < Count; Index++) Registered[Index] = Self->Notifications[Index];
  for (UINT32 Index = 0; Index < Count; Index++) {
    // Both descriptors are read again on each turn, because the callback before may have changed
    // them. The callback receives the address of the registered descriptor, not of this copy, so
    // it can recognise its own registration.
    EFI_PEI_NOTIFY_DESCRIPTOR Notification = Peek(Self, Registered[Index]);
    EFI_PEI_PPI_DESCRIPTOR Installed = Peek(Self, Descriptor);
    if (SameGuid(Self, Notification.Guid, Installed.Guid)) {
      Self->Port.CallNotify(Self->Port.Context, Notification.Notify, Self->Services, Registered[Index], Installed.Ppi);
    }
  }
}

EFI_STATUS ReinstallInDatabase(PEI_FOUNDATION *Self, const EFI_PEI_PPI_DESCRIPTOR *OldPpi,
                               const EFI_PEI_PPI_DESCRIPTOR *NewPpi) {
  // NewPpi is read only once both pointers are known not to be null. OldPpi is never dereferenced,
  // just compared, and only the first entry at NewPpi is taken, whether or not it ends a list.
  if (OldPpi == nullptr || NewPpi == nullptr || !IsPpi(Peek(Self, NewPpi))) return EFI_INVALID_PARAMETER;
  for (UINT32 Index = 0; Index < Self->PpiCount; Index++) {
    // The match is by descriptor address, not by GUID: another descriptor with the same GUID does
    // not count and the answer is EFI_NOT_FOUND.
    if (Self->Ppis[Index] != OldPpi) continue;
    // Replacing in place keeps the PPI's position, and so the instance number LocatePpi finds it
    // under. It happens before the notifications, so a callback that locates the PPI gets the new
    // one.
    Self->Ppis[Index] = NewPpi;
    NotifyInstalled(Self, NewPpi);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// A notification registered for a PPI already installed fires at once; one registered
// before fires when the PPI is installed.
EFI_STATUS NotifyInDatabase(PEI_FOUNDATION *Self, const EFI_PEI_NOTIFY_DESCRIPTOR *List) {
  UINT32 Count = List == nullptr ? 0 : ListLength(Self, List, IsNotification);
  if (Count == 0) return EFI_INVALID_PARAMETER;
  // Room for the whole list is checked before its first entry is registered, so a list that does
  // not fit leaves nothing behind.
  if (Count > PEI_FOUNDATION_NOTIFY_LIMIT - Self->NotifyCount) return EFI_OUT_OF_RESOURCES;
  for (UINT32 Index = 0; Index < Count; Index++) {
    // Registering comes before the walk over installed PPIs. A PPI that a callback installs
    // meanwhile reaches this notification through NotifyInstalled and is absent from the copy
    // below, so it is told of once, neither missed nor repeated. The list is kept by address and
    // must stay where it is.
    Self->Notifications[Self->NotifyCount++] = &List[Index];
    // A copy of the database: a callback may install PPIs of its own.
    const EFI_PEI_PPI_DESCRIPTOR *Installed[PEI_FOUNDATION_PPI_LIMIT];
    UINT32 Ppis = Self->PpiCount;
    for (UINT32 Ppi = 0; Ppi < Ppis; Ppi++) Installed[Ppi] = Self->Ppis[Ppi];
    for (UINT32 Ppi = 0; Ppi < Ppis; Ppi++) {
      EFI_PEI_NOTIFY_DESCRIPTOR Notification = Peek(Self, &List[Index]);
      EFI_PEI_PPI_DESCRIPTOR Descriptor = Peek(Self, Installed[Ppi]);
      if (SameGuid(Self, Descriptor.Guid, Notification.Guid)) {
        Self->Port.CallNotify(Self->Port.Context, Notification.Notify, Self->Services, &List[Index], Descriptor.Ppi);
      }
    }
  }
  return EFI_SUCCESS;
}

// ---- The services.

EFI_STATUS EFIAPI InstallPpi(const EFI_PEI_SERVICES **PeiServices, const EFI_PEI_PPI_DESCRIPTOR *PpiList) {
  PEI_FOUNDATION *Self = Called(PeiServices, &PeiServices);
  PeiFoundationBeginValues(Self);
  AddPointer(Self, FOUNDATION_FIELD::PpiList, PpiList);
  // Each GUID of the list, up to the one that ends it, as far as it can be read.
  for (UINT32 Index = 0; PpiList != nullptr && Index < 16; Index++) {
    // Recording stops after 16 entries, but the installation does not: PeiFoundationInstallPpi is
    // given the whole list and measures it with ListLength.
    EFI_PEI_PPI_DESCRIPTOR Entry = Peek(Self, &PpiList[Index]);
    if (Entry.Guid != nullptr) AddGuid(Self, FOUNDATION_FIELD::Guid, Entry.Guid);
    if (Last(Entry.Flags)) break;
  }
  constexpr FOUNDATION_SERVICE Service = FOUNDATION_SERVICE::InstallPpi;
  UINT32 Call = PeiFoundationRecordCall(Self, Service);
  EFI_STATUS Status;
  // No callback has run at this point, so the values are still the empty set
  // PeiFoundationRecordCall left, and the plain finish is enough. The same holds for each service
  // that fails here.
  if (Injected(Self, Service, &Status)) return PeiFoundationFinish(Self, Call, Service, Status);
  Status = PeiFoundationInstallPpi(Self, PpiList);
  // An error of the service's own takes precedence; a warning set by the scenario replaces only a
  // success.
  return FinishFresh(Self, Call, Service, EFI_ERROR(Status) ? Status : SuccessOrWarning(Self, Service));
}

EFI_STATUS EFIAPI ReInstallPpi(const EFI_PEI_SERVICES **PeiServices, const EFI_PEI_PPI_DESCRIPTOR *OldPpi,
                               const EFI_PEI_PPI_DESCRIPTOR *NewPpi) {
  PEI_FOUNDATION *Self = Called(PeiServices, &PeiServices);
  PeiFoundationBeginValues(Self);
  AddPointer(Self, FOUNDATION_FIELD::OldPpi, OldPpi);
  AddPointer(Self, FOUNDATION_FIELD::NewPpi, NewPpi);
  constexpr FOUNDATION_SERVICE Service = FOUNDATION_SERVICE::ReInstallPpi;
  UINT32 Call = PeiFoundationRecordCall(Self, Service);
  EFI_STATUS Status;
  if (Injected(Self, Service, &Status)) return PeiFoundationFinish(Self, Call, Service, Status);
  Status = ReinstallInDatabase(Self, OldPpi, NewPpi);
  return FinishFresh(Self, Call, Service, EFI_ERROR(Status) ? Status : SuccessOrWarning(Self, Service));
}

EFI_STATUS EFIAPI NotifyPpi(const EFI_PEI_SERVICES **PeiServices, const EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList) {
  PEI_FOUNDATION *Self = Called(PeiServices, &PeiServices);
  PeiFoundationBeginValues(Self);
  AddPointer(Self, FOUNDATION_FIELD::NotifyList, NotifyList);
  // Of a longer list only the first entry's GUID is recorded. A null list is recorded as such
  // above and refused later by NotifyInDatabase, so it must not be read here.
  const EFI_GUID *Guid = NotifyList == nullptr ? nullptr : Peek(Self, NotifyList).Guid;
  if (Guid != nullptr) AddGuid(Self, FOUNDATION_FIELD::Guid, Guid);
  constexpr FOUNDATION_SERVICE Service = FOUNDATION_SERVICE::NotifyPpi;
  UINT32 Call = PeiFoundationRecordCall(Self, Service);
  EFI_STATUS Status;
  if (Injected(Self, Service, &Status)) return PeiFoundationFinish(Self, Call, Service, Status);
  // The status is settled before any callback runs, so the record reads in call order.
  PeiFoundationFinish(Self, Call, Service, EFI_SUCCESS);
  Status = NotifyInDatabase(Self, NotifyList);
  return FinishFresh(Self, Call, Service, EFI_ERROR(Status) ? Status : SuccessOrWarning(Self, Service));
}

EFI_STATUS EFIAPI LocatePpi(const EFI_PEI_SERVICES **PeiServices, const EFI_GUID *Guid, UINTN Instance,
                            EFI_PEI_PPI_DESCRIPTOR **Descriptor, VOID **Ppi) {
  PEI_FOUNDATION *Self = Called(PeiServices, &PeiServices);
  PeiFoundationBeginValues(Self);
  AddGuid(Self, FOUNDATION_FIELD::Guid, Guid);
  AddNumber(Self, FOUNDATION_FIELD::Instance, FOUNDATION_VALUE_KIND::Count, Instance);
  constexpr FOUNDATION_SERVICE Service = FOUNDATION_SERVICE::LocatePpi;
  UINT32 Call = PeiFoundationRecordCall(Self, Service);
  EFI_STATUS Status;
  if (Injected(Self, Service, &Status)) return PeiFoundationFinish(Self, Call, Service, Status);
  // Descriptor may be null, for a caller that wants only the interface; it is tested again before
  // it is written.
  if (Guid == nullptr || Ppi == nullptr) return PeiFoundationFinish(Self, Call, Service, EFI_INVALID_PARAMETER);
  UINTN Seen = 0;
  for (UINT32 Index = 0; Index < Self->PpiCount; Index++) {
    const EFI_PEI_PPI_DESCRIPTOR *Installed = Self->Ppis[Index];
    EFI_PEI_PPI_DESCRIPTOR Read = Peek(Self, Installed);
    // Seen advances only on a GUID match, as the left test ends the condition otherwise. For
    // instance 1 among A, B, A: the first A is seen as 0 and passed over, B does not count, and
    // the second A is seen as 1 and returned.
    if (!SameGuid(Self, Read.Guid, Guid) || Seen++ != Instance) continue;
    Poke(Self, Ppi, Read.Ppi);
    if (Descriptor != nullptr) Poke(Self, Descriptor, const_cast<EFI_PEI_PPI_DESCRIPTOR *>(Installed));
    return PeiFoundationFinish(Self, Call, Service, SuccessOrWarning(Self, Service));
  }
  return PeiFoundationFinish(Self, Call, Service, EFI_NOT_FOUND);
}

EFI_STATUS EFIAPI GetBootMode(const EFI_PEI_SERVICES **PeiServices, EFI_BOOT_MODE *BootMode) {
  PEI_FOUNDATION *Self = Called(PeiServices, &PeiServices);
  PeiFoundationBeginValues(Self);
  constexpr FOUNDATION_SERVICE Service = FOUNDATION_SERVICE::GetBootMode;
  UINT32 Call = PeiFoundationRecordCall(Self, Service);
  EFI_STATUS Status;
  if (Injected(Self, Service, &Status)) return PeiFoundationFinish(Self, Call, Service, Status);
  if (BootMode == nullptr) return PeiFoundationFinish(Self, Call, Service, EFI_INVALID_PARAMETER);
  // The mode comes from the Foundation's own field, not from the PHIT, so a PEIM that writes into
  // the PHIT directly does not change what this service answers.
  Poke(Self, BootMode, Self->BootMode);
  AddNumber(Self, FOUNDATION_FIELD::BootMode, FOUNDATION_VALUE_KIND::Number, Self->BootMode);
  return PeiFoundationFinish(Self, Call, Service, SuccessOrWarning(Self, Service));
}

EFI_STATUS EFIAPI SetBootMode(const EFI_PEI_SERVICES **PeiServices, EFI_BOOT_MODE BootMode) {
  PEI_FOUNDATION *Self = Called(PeiServices, &PeiServices);
  PeiFoundationBeginValues(Self);
  AddNumber(Self, FOUNDATION_FIELD::BootMode, FOUNDATION_VALUE_KIND::Number, BootMode);
  constexpr FOUNDATION_SERVICE Service = FOUNDATION_SERVICE::SetBootMode;
  UINT32 Call = PeiFoundationRecordCall(Self, Service);
  EFI_STATUS Status;
  if (Injected(Self, Service, &Status)) return PeiFoundationFinish(Self, Call, Service, Status);
  PeiFoundationSetBootMode(Self, BootMode);
  return PeiFoundationFinish(Self, Call, Service, SuccessOrWarning(Self, Service));
}

EFI_STATUS EFIAPI GetHobList(const EFI_PEI_SERVICES **PeiServices, VOID **HobList) {
  PEI_FOUNDATION *Self = Called(PeiServices, &PeiServices);
  PeiFoundationBeginValues(Self);
  constexpr FOUNDATION_SERVICE Service = FOUNDATION_SERVICE::GetHobList;
  UINT32 Call = PeiFoundationRecordCall(Self, Service);
  EFI_STATUS Status;
  if (Injected(Self, Service, &Status)) return PeiFoundationFinish(Self, Call, Service, Status);
  if (HobList == nullptr) return PeiFoundationFinish(Self, Call, Service, EFI_INVALID_PARAMETER);
  Poke(Self, HobList, At<VOID>(Self, Self->Layout.HobList));
  // The layout's physical address is recorded directly, while the PEIM receives the port's pointer
  // for it, so the record reads alike where the two differ.
  AddNumber(Self, FOUNDATION_FIELD::HobList, FOUNDATION_VALUE_KIND::Address, Self->Layout.HobList);
  return PeiFoundationFinish(Self, Call, Service, SuccessOrWarning(Self, Service));
}

EFI_STATUS EFIAPI CreateHob(const EFI_PEI_SERVICES **PeiServices, UINT16 Type, UINT16 Length, VOID **Hob) {
  PEI_FOUNDATION *Self = Called(PeiServices, &PeiServices);
  PeiFoundationBeginValues(Self);
  AddNumber(Self, FOUNDATION_FIELD::Type, FOUNDATION_VALUE_KIND::Number, Type);
  AddNumber(Self, FOUNDATION_FIELD::Length, FOUNDATION_VALUE_KIND::Number, Length);
  constexpr FOUNDATION_SERVICE Service = FOUNDATION_SERVICE::CreateHob;
  UINT32 Call = PeiFoundationRecordCall(Self, Service);
  EFI_STATUS Status;
  if (Injected(Self, Service, &Status)) return PeiFoundationFinish(Self, Call, Service, Status);
  // Length includes the generic header, so anything under 8 bytes could not even hold that.
  if (Hob == nullptr || Length < sizeof(EFI_HOB_GENERIC_HEADER)) {
    return PeiFoundationFinish(Self, Call, Service, EFI_INVALID_PARAMETER);
  }
  // As a PEI Foundation does, the length is rounded up to a multiple of 8.
  UINT32 Rounded = (static_cast<UINT32>(Length) + 7u) & ~7u;
  // A HOB's length field has 16 bits. 0xFFF8 is the largest length that passes; 0xFFF9 rounds up
  // to 0x10000 and is refused, where a cast would have made it 0.
  if (Rounded > 0xFFFF) return PeiFoundationFinish(Self, Call, Service, EFI_OUT_OF_RESOURCES);
  UINT32 Address = AppendHob(Self, Type, static_cast<UINT16>(Rounded), Rounded);
  if (Address == 0) return PeiFoundationFinish(Self, Call, Service, EFI_OUT_OF_RESOURCES);
  // The fill begins after the 8 header bytes and runs over the padding that rounding added, so a
  // PEIM sees the same bytes there on every run.
  FillBytes(At<VOID>(Self, Address + sizeof(EFI_HOB_GENERIC_HEADER)), Rounded - sizeof(EFI_HOB_GENERIC_HEADER),
            UNWRITTEN_HOB_BYTE);
  Poke(Self, Hob, At<VOID>(Self, Address));
  FOUNDATION_HOB_CREATED_RECORD Created = {Address, Type, static_cast<UINT16>(Rounded)};
  // The PEIM fills the body after this service returns, so the HOB is remembered for WriteRunState
  // to read at the end of the run. Past the limit the HOB is still made and recorded, but not
  // looked at again.
  if (Self->CreatedCount < PEI_FOUNDATION_TRACKED_LIMIT) Self->Created[Self->CreatedCount++] = Created;
  PeiFoundationWriteRecord(Self, FOUNDATION_RECORD_HOB_CREATED, &Created, sizeof(Created));
  AddNumber(Self, FOUNDATION_FIELD::Hob, FOUNDATION_VALUE_KIND::Address, Address);
  return PeiFoundationFinish(Self, Call, Service, SuccessOrWarning(Self, Service));
}

EFI_STATUS EFIAPI AllocatePages(const EFI_PEI_SERVICES **PeiServices, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                EFI_PHYSICAL_ADDRESS *Memory) {
  PEI_FOUNDATION *Self = Called(PeiServices, &PeiServices);
  PeiFoundationBeginValues(Self);
  AddNumber(Self, FOUNDATION_FIELD::MemoryType, FOUNDATION_VALUE_KIND::Count, MemoryType);
  AddNumber(Self, FOUNDATION_FIELD::Pages, FOUNDATION_VALUE_KIND::Number, Pages);
  constexpr FOUNDATION_SERVICE Service = FOUNDATION_SERVICE::AllocatePages;
  UINT32 Call = PeiFoundationRecordCall(Self, Service);
  EFI_STATUS Status;
  if (Injected(Self, Service, &Status)) return PeiFoundationFinish(Self, Call, Service, Status);
  if (Memory == nullptr || Pages == 0) return PeiFoundationFinish(Self, Call, Service, EFI_INVALID_PARAMETER);
  // The free room is shifted down to pages, because shifting Pages up could overflow. With 0x5000
  // bytes free there are 5 pages, so a request for 6 is refused and one for 5 takes them all.
  if (Pages > (Self->FreeMemoryTop - Self->Layout.MemoryBottom) >> EFI_PAGE_SHIFT) {
    return PeiFoundationFinish(Self, Call, Service, EFI_OUT_OF_RESOURCES);
  }
  // Every run of pages handed out is described by a memory-allocation HOB; without room for
  // it, or without frames for the pages, they are not handed out.
  UINT64 Length = static_cast<UINT64>(Pages) << EFI_PAGE_SHIFT;
  // Pages are handed out downwards from the top: with FreeMemoryTop at 0x800000, two pages give a
  // Base of 0x7FE000, which then becomes the new top.
  UINT64 Base = Self->FreeMemoryTop - Length;
  // The HOB room is tested first, so that the port is not asked for pages that would then have to
  // be given back.
  if (!HobFits(Self, sizeof(EFI_HOB_MEMORY_ALLOCATION)) || !Self->Port.GivePages(Self->Port.Context, Base, Pages)) {
    return PeiFoundationFinish(Self, Call, Service, EFI_OUT_OF_RESOURCES);
  }
  // The result needs no check: HobFits has just been asked for this same size, and nothing was
  // appended in between.
  AddMemoryAllocationHob(Self, Base, Length, MemoryType);
  Self->FreeMemoryTop = Base;
  // The PHIT's copy must be kept equal to FreeMemoryTop, since a PEIM that walks the HOB list
  // learns of free memory from there.
  WriteAt<EFI_PHYSICAL_ADDRESS>(Self, PhitField(Self, offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryTop)), Base);
  Poke<EFI_PHYSICAL_ADDRESS>(Self, Memory, Base);
  FOUNDATION_ALLOCATION_RECORD Allocation = {static_cast<UINT32>(MemoryType), 0, Pages, Base};
  PeiFoundationWriteRecord(Self, FOUNDATION_RECORD_ALLOCATION, &Allocation, sizeof(Allocation));
  AddNumber(Self, FOUNDATION_FIELD::Memory, FOUNDATION_VALUE_KIND::Address, Base);
  return PeiFoundationFinish(Self, Call, Service, SuccessOrWarning(Self, Service));
}

// Pool comes from the HOB list, as memory-pool HOBs, as a Foundation gives it.
EFI_STATUS EFIAPI AllocatePool(const EFI_PEI_SERVICES **PeiServices, UINTN Size, VOID **Buffer) {
  PEI_FOUNDATION *Self = Called(PeiServices, &PeiServices);
  PeiFoundationBeginValues(Self);
  AddNumber(Self, FOUNDATION_FIELD::Size, FOUNDATION_VALUE_KIND::Number, Size);
  constexpr FOUNDATION_SERVICE Service = FOUNDATION_SERVICE::AllocatePool;
  UINT32 Call = PeiFoundationRecordCall(Self, Service);
  EFI_STATUS Status;
  if (Injected(Self, Service, &Status)) return PeiFoundationFinish(Self, Call, Service, Status);
  if (Buffer == nullptr) return PeiFoundationFinish(Self, Call, Service, EFI_INVALID_PARAMETER);
  // The sum is made in 64 bits so that a large 32-bit Size does not wrap into a small HOB. A Size
  // of 10 gives 10 + 8 + 7 = 25, rounded down to 24: the header and 16 bytes of pool. A Size of 0
  // gives a HOB that is only a header.
  UINT64 Length = (static_cast<UINT64>(Size) + sizeof(EFI_HOB_GENERIC_HEADER) + 7) & ~7ull;
  // The whole HOB has to fit its 16-bit length field, so the largest Size served is 0xFFF0.
  if (Length > 0xFFFF) return PeiFoundationFinish(Self, Call, Service, EFI_OUT_OF_RESOURCES);
  UINT32 Hob = AppendHob(Self, EFI_HOB_TYPE_MEMORY_POOL, static_cast<UINT16>(Length), static_cast<UINT32>(Length));
  if (Hob == 0) return PeiFoundationFinish(Self, Call, Service, EFI_OUT_OF_RESOURCES);
  UINT32 Address = Hob + sizeof(EFI_HOB_GENERIC_HEADER);
  Poke(Self, Buffer, At<VOID>(Self, Address));
  AddNumber(Self, FOUNDATION_FIELD::Buffer, FOUNDATION_VALUE_KIND::Address, Address);
  return PeiFoundationFinish(Self, Call, Service, SuccessOrWarning(Self, Service));
}

// Zero stands for a pointer with no platform address. The copy record cannot tell that from
// address 0, but the call's own record can, as AddPointer notes the kind.
UINT64 AddressOrZero(PEI_FOUNDATION *Self, const VOID *Pointer) {
  UINT64 Address = 0;
  if (!Self->Port.PointerToAddress(Self->Port.Context, Pointer, &Address)) return 0;
  return Address;
}

VOID EFIAPI CopyMem(VOID *Destination, VOID *Source, UINTN Length) {
  // This service has no services pointer to check, so the Foundation is found through
  // PeiFoundationOfRun and the stack is measured at Destination, the first argument here.
  PEI_FOUNDATION *Self = PeiFoundationOfRun();
  PeiFoundationNoteStack(Self, &Destination);
  PeiFoundationBeginValues(Self);
  AddPointer(Self, FOUNDATION_FIELD::Destination, Destination);
  AddPointer(Self, FOUNDATION_FIELD::Source, Source);
  AddNumber(Self, FOUNDATION_FIELD::Length, FOUNDATION_VALUE_KIND::Number, Length);
  UINT32 Call = PeiFoundationRecordCall(Self, FOUNDATION_SERVICE::CopyMem);
  FOUNDATION_COPY_RECORD Copy = {AddressOrZero(Self, Destination), AddressOrZero(Self, Source), Length};
  // Destinations are kept so that WriteRunState can show what lies there when the run ends, which
  // later writes may have changed. Copies past the limit are still made and recorded.
  if (Self->CopyCount < PEI_FOUNDATION_TRACKED_LIMIT) Self->CopyDestinations[Self->CopyCount++] = Copy.Destination;
  PeiFoundationWriteRecord(Self, FOUNDATION_RECORD_COPY, &Copy, sizeof(Copy));
  // The guards come after the call and copy records, so a copy that faults has already left its
  // arguments behind. The source needs only to be readable, the destination writable.
  Reach(Self, Source, Length, FALSE);
  Reach(Self, Destination, Length, TRUE);
  Self->Port.CopyMemory(Self->Port.Context, Destination, Source, Length);
  FinishWithoutStatus(Self, Call, FOUNDATION_SERVICE::CopyMem);
}

VOID EFIAPI SetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
  PEI_FOUNDATION *Self = PeiFoundationOfRun();
  PeiFoundationNoteStack(Self, &Buffer);
  PeiFoundationBeginValues(Self);
  AddPointer(Self, FOUNDATION_FIELD::Buffer, Buffer);
  AddNumber(Self, FOUNDATION_FIELD::Size, FOUNDATION_VALUE_KIND::Number, Size);
  AddNumber(Self, FOUNDATION_FIELD::Value, FOUNDATION_VALUE_KIND::Number, Value);
  UINT32 Call = PeiFoundationRecordCall(Self, FOUNDATION_SERVICE::SetMem);
  // As in CopyMem, the call is on record before the guard can stop the run, so the fill that
  // faulted can be identified.
  Reach(Self, Buffer, Size, TRUE);
  Self->Port.FillMemory(Self->Port.Context, Buffer, Size, Value);
  FinishWithoutStatus(Self, Call, FOUNDATION_SERVICE::SetMem);
}

EFI_STATUS EFIAPI ReportStatusCode(const EFI_PEI_SERVICES **PeiServices, EFI_STATUS_CODE_TYPE Type,
                                   EFI_STATUS_CODE_VALUE Value, UINT32 Instance, const EFI_GUID *CallerId,
                                   const EFI_STATUS_CODE_DATA *Data) {
  PEI_FOUNDATION *Self = Called(PeiServices, &PeiServices);
  PeiFoundationBeginValues(Self);
  AddNumber(Self, FOUNDATION_FIELD::Type, FOUNDATION_VALUE_KIND::Code, Type);
  AddNumber(Self, FOUNDATION_FIELD::Value, FOUNDATION_VALUE_KIND::Code, Value);
  AddNumber(Self, FOUNDATION_FIELD::Instance, FOUNDATION_VALUE_KIND::Count, Instance);
  AddGuid(Self, FOUNDATION_FIELD::CallerId, CallerId);
  AddPointer(Self, FOUNDATION_FIELD::Data, Data);
  constexpr FOUNDATION_SERVICE Service = FOUNDATION_SERVICE::ReportStatusCode;
  UINT32 Call = PeiFoundationRecordCall(Self, Service);
  // What the PEIM reported counts, whether or not the Foundation could deliver it.
  FOUNDATION_STATUS_CODE_RECORD Report = {Type, Value, Instance, CallerId != nullptr, Data != nullptr, 0, {}};
  // AddGuid may have recorded an unreadable id by its address alone; Peek puts it to the port's
  // guard, with the call already written. Without an id the record's caller bytes stay zero and
  // its flag tells that none was given.
  if (CallerId != nullptr) {
    EFI_GUID Caller = Peek(Self, CallerId);
    CopyBytes(Report.Caller, &Caller, sizeof(EFI_GUID));
  }
  PeiFoundationWriteRecord(Self, FOUNDATION_RECORD_STATUS_CODE, &Report, sizeof(Report));
  EFI_STATUS Status;
  if (Injected(Self, Service, &Status)) return PeiFoundationFinish(Self, Call, Service, Status);
  return PeiFoundationFinish(Self, Call, Service, SuccessOrWarning(Self, Service));
}

EFI_STATUS EFIAPI GetVariable(const EFI_PEI_SERVICES **PeiServices, const CHAR16 *VariableName,
                              const EFI_GUID *VendorGuid, UINT32 *Attributes, UINTN *DataSize, VOID *Data) {
  PEI_FOUNDATION *Self = Called(PeiServices, &PeiServices);
  PeiFoundationBeginValues(Self);
  AddName(Self, FOUNDATION_FIELD::VariableName, VariableName);
  AddGuid(Self, FOUNDATION_FIELD::VendorGuid, VendorGuid);
  if (DataSize == nullptr) {
    AddNull(Self, FOUNDATION_FIELD::DataSize);
  } else {
    AddNumber(Self, FOUNDATION_FIELD::DataSize, FOUNDATION_VALUE_KIND::Number, Peek(Self, DataSize));
  }
  constexpr FOUNDATION_SERVICE Service = FOUNDATION_SERVICE::GetVariable;
  UINT32 Call = PeiFoundationRecordCall(Self, Service);
  EFI_STATUS Status;
  if (Injected(Self, Service, &Status)) return PeiFoundationFinish(Self, Call, Service, Status);
  if (VariableName == nullptr || VendorGuid == nullptr || DataSize == nullptr) {
    return PeiFoundationFinish(Self, Call, Service, EFI_INVALID_PARAMETER);
  }
  // SameName and FindVariable read the name without the port's guard, so it is walked to its end
  // first. AddName does not suffice for this, as it stops at PEI_FOUNDATION_NAME_LIMIT.
  ReachName(Self, VariableName);
  Reach(Self, VendorGuid, sizeof(EFI_GUID), FALSE);
  PEI_FOUNDATION_VARIABLE Variable;
  if (!PeiFoundationFindVariable(Self, VariableName, VendorGuid, &Variable)) {
    return PeiFoundationFinish(Self, Call, Service, EFI_NOT_FOUND);
  }
  // The size is settled before Data is looked at, so a caller can ask with a size of 0 and a null
  // Data. For a 12-byte variable it gets 12 in DataSize and EFI_BUFFER_TOO_SMALL, with Data and
  // Attributes untouched, and can call again with room enough.
  if (Variable.DataSize > Peek(Self, DataSize)) {
    Poke<UINTN>(Self, DataSize, Variable.DataSize);
    AddNumber(Self, FOUNDATION_FIELD::DataSize, FOUNDATION_VALUE_KIND::Number, Variable.DataSize);
    return PeiFoundationFinish(Self, Call, Service, EFI_BUFFER_TOO_SMALL);
  }
  if (Data == nullptr && Variable.DataSize != 0) return PeiFoundationFinish(Self, Call, Service, EFI_INVALID_PARAMETER);
  // Only the variable's own size is guarded, not the size the caller claims, so an overstated
  // buffer is no fault as long as the data itself fits in memory the PEIM can write.
  Reach(Self, Data, Variable.DataSize, TRUE);
  if (Variable.DataSize != 0) CopyBytes(Data, Variable.Data, Variable.DataSize);
  // DataSize is set to the size really copied, which may be less than the caller offered.
  Poke<UINTN>(Self, DataSize, Variable.DataSize);
  if (Attributes != nullptr) Poke(Self, Attributes, Variable.Attributes);
  AddNumber(Self, FOUNDATION_FIELD::DataSize, FOUNDATION_VALUE_KIND::Number, Variable.DataSize);
  return PeiFoundationFinish(Self, Call, Service, SuccessOrWarning(Self, Service));
}

// A slot the Foundation does not implement, of any signature: the call is recorded, and a
// slot that returns a status answers EFI_UNSUPPORTED (any other, zero).
template <FOUNDATION_SERVICE Service, bool ReturnsStatus, typename Result, typename... Arguments>
Result EFIAPI Unsupported(Arguments...) {
  // A plain function pointer carries no context, so the service is a template argument and each
  // slot gets a function of its own. The branches are chosen at compile time, as a VOID slot may
  // return no value at all.
  EFI_STATUS Status = RecordUnsupported(Service, ReturnsStatus);
  if constexpr (ReturnsStatus) {
    return Status;
  } else if constexpr (!IS_SAME<Result, VOID>::Value) {
    return Result{};
  }
}

template <FOUNDATION_SERVICE Service, typename Result, typename... Arguments>
VOID Fill(Result(EFIAPI *&Slot)(Arguments...)) {
  // Result and the arguments are deduced from the slot's declared type, so the function has
  // exactly the signature and calling convention the table expects, without the signature being
  // written out here.
  Slot = Unsupported<Service, IS_SAME<Result, EFI_STATUS>::Value, Result, Arguments...>;
}

// A slot that returns a value read from a device, not a status, even where it is 32 bits.
template <FOUNDATION_SERVICE Service, typename Result, typename... Arguments>
VOID FillValue(Result(EFIAPI *&Slot)(Arguments...)) {
  // Passing false makes the call return a zero value and leaves the status flag out of its end
  // record.
  Slot = Unsupported<Service, false, Result, Arguments...>;
}

// No I/O or PCI configuration space is given to a PEIM: every access through these PPIs is
// recorded under the slot that points to them.
VOID FillCpuIo(EFI_PEI_CPU_IO_PPI *CpuIo) {
  constexpr FOUNDATION_SERVICE S = FOUNDATION_SERVICE::CpuIo;
  Fill<S>(CpuIo->Mem.Read);
  Fill<S>(CpuIo->Mem.Write);
  Fill<S>(CpuIo->Io.Read);
  Fill<S>(CpuIo->Io.Write);
  Fill<S>(CpuIo->IoRead8);
  Fill<S>(CpuIo->IoRead16);
  // Where EFI_STATUS is itself a 32-bit integer, Fill would take this read for a service with a
  // status, and the PEIM would receive EFI_UNSUPPORTED as if it were the port's data.
  FillValue<S>(CpuIo->IoRead32);
  Fill<S>(CpuIo->IoRead64);
  Fill<S>(CpuIo->IoWrite8);
  Fill<S>(CpuIo->IoWrite16);
  Fill<S>(CpuIo->IoWrite32);
  Fill<S>(CpuIo->IoWrite64);
  Fill<S>(CpuIo->MemRead8);
  Fill<S>(CpuIo->MemRead16);
  FillValue<S>(CpuIo->MemRead32);
  Fill<S>(CpuIo->MemRead64);
  Fill<S>(CpuIo->MemWrite8);
  Fill<S>(CpuIo->MemWrite16);
  Fill<S>(CpuIo->MemWrite32);
  Fill<S>(CpuIo->MemWrite64);
}

VOID FillTable(PEI_FOUNDATION *Self) {
  PEI_FOUNDATION_SERVICES *Table = &Self->Interfaces->Table;
  *Table = {};
  Table->Hdr.Signature = PEI_SERVICES_SIGNATURE;
  Table->Hdr.Revision = (1u << 16) | 70;  // PI 1.7
  Table->Hdr.HeaderSize = sizeof(PEI_FOUNDATION_SERVICES);
  Table->InstallPpi = InstallPpi;
  Table->ReInstallPpi = ReInstallPpi;
  Table->LocatePpi = LocatePpi;
  Table->NotifyPpi = NotifyPpi;
  Table->GetBootMode = GetBootMode;
  Table->SetBootMode = SetBootMode;
  Table->GetHobList = GetHobList;
  Table->CreateHob = CreateHob;
  Fill<FOUNDATION_SERVICE::FfsFindNextVolume>(Table->FfsFindNextVolume);
  Fill<FOUNDATION_SERVICE::FfsFindNextFile>(Table->FfsFindNextFile);
  Fill<FOUNDATION_SERVICE::FfsFindSectionData>(Table->FfsFindSectionData);
  Fill<FOUNDATION_SERVICE::InstallPeiMemory>(Table->InstallPeiMemory);
  Table->AllocatePages = AllocatePages;
  Table->AllocatePool = AllocatePool;
  Table->CopyMem = CopyMem;
  Table->SetMem = SetMem;
  Table->ReportStatusCode = ReportStatusCode;
  Fill<FOUNDATION_SERVICE::ResetSystem>(Table->ResetSystem);
  Table->CpuIo = &Self->Interfaces->CpuIo;
  Table->PciCfg = &Self->Interfaces->PciCfg;
  Fill<FOUNDATION_SERVICE::FfsFindFileByName>(Table->FfsFindFileByName);
  Fill<FOUNDATION_SERVICE::FfsGetFileInfo>(Table->FfsGetFileInfo);
  Fill<FOUNDATION_SERVICE::FfsGetVolumeInfo>(Table->FfsGetVolumeInfo);
  Fill<FOUNDATION_SERVICE::RegisterForShadow>(Table->RegisterForShadow);
  Fill<FOUNDATION_SERVICE::FindSectionData3>(Table->FindSectionData3);
  Fill<FOUNDATION_SERVICE::FfsGetFileInfo2>(Table->FfsGetFileInfo2);
  Fill<FOUNDATION_SERVICE::ResetSystem2>(Table->ResetSystem2);
  Fill<FOUNDATION_SERVICE::FreePages>(Table->FreePages);
  PEI_FOUNDATION_INTERFACES *Interfaces = Self->Interfaces;
  Interfaces->CpuIo = {};
  FillCpuIo(&Interfaces->CpuIo);
  Interfaces->PciCfg = {};
  Fill<FOUNDATION_SERVICE::PciCfg>(Interfaces->PciCfg.Read);
  Fill<FOUNDATION_SERVICE::PciCfg>(Interfaces->PciCfg.Write);
  Fill<FOUNDATION_SERVICE::PciCfg>(Interfaces->PciCfg.Modify);
  Interfaces->VariablePpi.GetVariable = GetVariable;
  Fill<FOUNDATION_SERVICE::GetNextVariableName>(Interfaces->VariablePpi.GetNextVariableName);
  PeiFoundationFillVariable2Ppi(&Interfaces->Variable2Ppi);
}

// What the run left, before how it ended.
VOID WriteRunState(PEI_FOUNDATION *Self) {
  // The record's field has 32 bits: a deeper stack use is written as 0xFFFFFFFF, not cut to its
  // low half.
  UINT32 Deepest = Self->DeepestStack > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<UINT32>(Self->DeepestStack);
  FOUNDATION_RUN_STATE_RECORD State = {Self->BootMode, Deepest};
  PeiFoundationWriteRecord(Self, FOUNDATION_RECORD_RUN_STATE, &State, sizeof(State));
  for (UINT32 Index = 0; Index < Self->CreatedCount; Index++) {
    const FOUNDATION_HOB_CREATED_RECORD &Hob = Self->Created[Index];
    // The length test keeps the two reads below inside the HOB. Type and length are those from its
    // creation, so a header the PEIM altered afterwards does not change which HOBs are reported.
    if (Hob.Type != EFI_HOB_TYPE_UEFI_CAPSULE || Hob.Length < sizeof(CAPSULE_VOLUME_HOB)) continue;
    FOUNDATION_CAPSULE_HOB_RECORD Record = {
        Index, 0, ReadAt<EFI_PHYSICAL_ADDRESS>(Self, Hob.Address + offsetof(CAPSULE_VOLUME_HOB, BaseAddress)),
        ReadAt<UINT64>(Self, Hob.Address + offsetof(CAPSULE_VOLUME_HOB, Length))};
    PeiFoundationWriteRecord(Self, FOUNDATION_RECORD_CAPSULE_HOB, &Record, sizeof(Record));
  }
  for (UINT32 Index = 0; Index < Self->CopyCount; Index++) {
    // The bytes are read now, not when the copy was made, so they show the state the run left. The
    // index ties this record to the copy it belongs to.
    FOUNDATION_BYTES_AT_RECORD Kind = PeiFoundationBytesAt(Self, Self->CopyDestinations[Index], Index);
    PeiFoundationWriteRecord(Self, FOUNDATION_RECORD_COPIED_KIND, &Kind, sizeof(Kind));
  }
}

}  // namespace

VOID PeiFoundationStart(PEI_FOUNDATION *Foundation, const PEI_FOUNDATION_PORT *Port,
                        const PEI_FOUNDATION_LAYOUT *Layout, PEI_FOUNDATION_INTERFACES *Interfaces,
                        const EFI_PEI_SERVICES **Services, EFI_BOOT_MODE BootMode) {
  PEI_FOUNDATION *Self = Foundation;
  // The port and the layout are copied first, because At and every write to the HOB list go
  // through them. Interfaces and Services are kept as pointers, so the caller's objects must stay
  // in place for as long as services may be called.
  Self->Port = *Port;
  Self->Layout = *Layout;
  Self->Interfaces = Interfaces;
  Self->Services = Services;
  FillTable(Self);
  *Services = reinterpret_cast<const EFI_PEI_SERVICES *>(&Interfaces->Table);
  Self->PpiCount = 0;
  Self->NotifyCount = 0;
  Self->FailCount = 0;
  Self->VariableCount = 0;
  Self->StoreCount = 0;
  Self->Running = FALSE;
  Self->EntryStackTop = 0;
  Self->DeepestStack = 0;
  PeiFoundationForgetRecords(Self);
  EFI_HOB_HANDOFF_INFO_TABLE Table = {};
  Table.Header = {EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE), 0};
  Table.Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  Table.EfiMemoryTop = Layout->MemoryTop;
  Table.EfiMemoryBottom = Layout->MemoryBottom;
  Table.EfiFreeMemoryTop = Layout->MemoryTop;
  // The PHIT must be in memory before WriteEndHob and PeiFoundationSetBootMode run, because both
  // write single fields into it; copied later, this table would put their zeros back.
  CopyBytes(At<VOID>(Self, Layout->HobList), &Table, sizeof(Table));
  // The end HOB goes directly after the PHIT, so the first HOB appended will stand at this
  // address.
  Self->HobEnd = Layout->HobList + sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  Self->FreeMemoryTop = Layout->MemoryTop;
  WriteEndHob(Self);
  PeiFoundationSetBootMode(Self, BootMode);
}

VOID PeiFoundationSetBootMode(PEI_FOUNDATION *Foundation, EFI_BOOT_MODE BootMode) {
  // The mode is kept twice: the field answers GetBootMode, the PHIT informs whoever reads the HOB
  // list. A change made to just one would let the two disagree.
  Foundation->BootMode = BootMode;
  WriteAt<EFI_BOOT_MODE>(Foundation, PhitField(Foundation, offsetof(EFI_HOB_HANDOFF_INFO_TABLE, BootMode)), BootMode);
}

BOOLEAN PeiFoundationInsertHob(PEI_FOUNDATION *Foundation, UINT16 Type, UINT64 Base, UINT64 Length) {
  if (Type == EFI_HOB_TYPE_UEFI_CAPSULE) {
    // For a capsule, Base and Length describe the volume and go into the body. For the other types
    // below, Length is the HOB's own length and Base is not used.
    UINT32 Address = AppendHob(Foundation, Type, sizeof(CAPSULE_VOLUME_HOB), sizeof(CAPSULE_VOLUME_HOB));
    if (Address == 0) return FALSE;
    WriteAt<EFI_PHYSICAL_ADDRESS>(Foundation, Address + offsetof(CAPSULE_VOLUME_HOB, BaseAddress), Base);
    WriteAt<UINT64>(Foundation, Address + offsetof(CAPSULE_VOLUME_HOB, Length), Length);
    return TRUE;
  }
  if (Length > 0xFFFF) return FALSE;
  UINT16 HobLength = static_cast<UINT16>(Length);
  // At least a whole header is placed, whatever length it states: a Length of 4 takes 8 bytes
  // while the header still says 4. Unlike CreateHob, nothing is rounded, so the next HOB may start
  // at any address.
  UINT32 Placed = HobLength < sizeof(EFI_HOB_GENERIC_HEADER) ? sizeof(EFI_HOB_GENERIC_HEADER) : HobLength;
  return AppendHob(Foundation, Type, HobLength, Placed) != 0;
}

BOOLEAN PeiFoundationFail(PEI_FOUNDATION *Foundation, FOUNDATION_SERVICE Service, EFI_STATUS Status) {
  for (UINT32 Index = 0; Index < Foundation->FailCount; Index++) {
    // An entry for the same service is overwritten, so the latest status counts, and this works
    // even when the table is full. The limit matters only for a service not yet in it.
    if (Foundation->Failures[Index].Service != Service) continue;
    Foundation->Failures[Index].Status = Status;
    return TRUE;
  }
  if (Foundation->FailCount == PEI_FOUNDATION_FAIL_LIMIT) return FALSE;
  Foundation->Failures[Foundation->FailCount++] = {Service, Status};
  return TRUE;
}

// The whole list is checked before any of it is installed.
EFI_STATUS PeiFoundationInstallPpi(PEI_FOUNDATION *Foundation, const EFI_PEI_PPI_DESCRIPTOR *List) {
  UINT32 Count = List == nullptr ? 0 : ListLength(Foundation, List, IsPpi);
  if (Count == 0) return EFI_INVALID_PARAMETER;
  if (Count > PEI_FOUNDATION_PPI_LIMIT - Foundation->PpiCount) return EFI_OUT_OF_RESOURCES;
  for (UINT32 Index = 0; Index < Count; Index++) {
    // The descriptor is stored by address, so the list must stay in memory while its PPIs are
    // installed. It enters the database before its callbacks run, so they can locate it; later
    // entries of the same list are not there yet.
    Foundation->Ppis[Foundation->PpiCount++] = &List[Index];
    NotifyInstalled(Foundation, &List[Index]);
  }
  return EFI_SUCCESS;
}

VOID PeiFoundationRemovePpi(PEI_FOUNDATION *Foundation, const EFI_GUID *Guid) {
  // The database is closed up in place. Kept never passes Index, so no entry is overwritten before
  // it is read. The order of the rest is kept, every PPI of that GUID goes, and no notification is
  // fired.
  UINT32 Kept = 0;
  for (UINT32 Index = 0; Index < Foundation->PpiCount; Index++) {
    if (!InstalledAs(Foundation, Foundation->Ppis[Index], Guid)) Foundation->Ppis[Kept++] = Foundation->Ppis[Index];
  }
  Foundation->PpiCount = Kept;
}

BOOLEAN PeiFoundationPpiInstalled(const PEI_FOUNDATION *Foundation, const EFI_GUID *Guid) {
  // The dispatcher asks this for each GUID of a dependency expression, so the answer reflects the
  // database at that moment and changes as PEIMs install their PPIs.
  for (UINT32 Index = 0; Index < Foundation->PpiCount; Index++) {
    if (InstalledAs(Foundation, Foundation->Ppis[Index], Guid)) return TRUE;
  }
  return FALSE;
}

BOOLEAN PeiFoundationGiveVariable(PEI_FOUNDATION *Foundation, const PEI_FOUNDATION_VARIABLE *Variable) {
  for (UINT32 Index = 0; Index < Foundation->VariableCount; Index++) {
    PEI_FOUNDATION_VARIABLE &Given = Foundation->Variables[Index];
    if (!SameName(Given.Name, Variable->Name) || !CompareGuid(&Given.VendorGuid, &Variable->VendorGuid)) continue;
    // A variable is known by name and GUID together, and giving it again replaces attributes and
    // data as well. The name and data are held by pointer, so the caller has to keep them alive.
    Given = *Variable;
    return TRUE;
  }
  if (Foundation->VariableCount == PEI_FOUNDATION_VARIABLE_LIMIT) return FALSE;
  Foundation->Variables[Foundation->VariableCount++] = *Variable;
  return TRUE;
}

BOOLEAN PeiFoundationAddStore(PEI_FOUNDATION *Foundation, const VARIABLE_STORE *Store) {
  if (Foundation->StoreCount == PEI_FOUNDATION_STORE_LIMIT) return FALSE;
  // Stores are searched in the order they were added, so where two hold the same variable the
  // earlier one answers.
  Foundation->Stores[Foundation->StoreCount++] = *Store;
  return TRUE;
}

// Variables given through PeiFoundationGiveVariable stay, and they are still found before those of
// any store added afterwards.
VOID PeiFoundationForgetStores(PEI_FOUNDATION *Foundation) { Foundation->StoreCount = 0; }

// A given variable first; then each store, read as firmware reads it.
BOOLEAN PeiFoundationFindVariable(const PEI_FOUNDATION *Foundation, const CHAR16 *Name, const EFI_GUID *VendorGuid,
                                  PEI_FOUNDATION_VARIABLE *Found) {
  for (UINT32 Index = 0; Index < Foundation->VariableCount; Index++) {
    const PEI_FOUNDATION_VARIABLE &Given = Foundation->Variables[Index];
    if (!SameName(Given.Name, Name) || !CompareGuid(&Given.VendorGuid, VendorGuid)) continue;
    *Found = Given;
    return TRUE;
  }
  for (UINT32 Index = 0; Index < Foundation->StoreCount; Index++) {
    STORED_VARIABLE Stored;
    // Whatever the reason a store yields nothing, absence or damage, the search goes on to the
    // next one. On a hit the data is not copied: Found points into the store and at the caller's
    // own name.
    if (FindVariable(&Foundation->Stores[Index], Name, VendorGuid, &Stored).Problem != FlashOk) continue;
    *Found = {Name, *VendorGuid, Stored.Attributes, Stored.Data.Bytes, Stored.Data.Size};
    return TRUE;
  }
  return FALSE;
}

VOID PeiFoundationMoveBytes(VOID *To, const VOID *From, UINTN Length) {
  UINT8 *Destination = static_cast<UINT8 *>(To);
  const UINT8 *Source = static_cast<const UINT8 *>(From);
  // The direction keeps overlapping ranges intact. Moving ABCD up by one byte forwards would write
  // A over B and end as AAAA; going backwards moves D first, and each byte is read before it is
  // overwritten.
  if (Destination < Source) {
    for (UINTN Index = 0; Index < Length; Index++) Destination[Index] = Source[Index];
  } else {
    for (UINTN Index = Length; Index > 0; Index--) Destination[Index - 1] = Source[Index - 1];
  }
}

VOID PeiFoundationBeginRun(PEI_FOUNDATION *Foundation) {
  // EntryStackTop is not set here: it is written through the pointer handed to CallEntry, and
  // until then PeiFoundationNoteStack measures nothing.
  Foundation->Running = TRUE;
  Foundation->DeepestStack = 0;
}

VOID PeiFoundationEndRun(PEI_FOUNDATION *Foundation, const PEI_FOUNDATION_RUN_END *End) {
  Foundation->Running = FALSE;
  Foundation->EntryStackTop = 0;
  // The state record reads DeepestStack, so that field is cleared only at the very end. The end
  // record comes last; a run that neither returned nor faulted has just the state and that record.
  WriteRunState(Foundation);
  if (End->How == PEI_FOUNDATION_END_RETURNED) {
    FOUNDATION_RETURNED_RECORD Returned = {End->Status};
    PeiFoundationWriteRecord(Foundation, FOUNDATION_RECORD_RETURNED, &Returned, sizeof(Returned));
  } else if (End->How == PEI_FOUNDATION_END_FAULTED) {
    FOUNDATION_FAULTED_RECORD Faulted = {End->Address, End->HasInstruction ? End->Instruction : 0,
                                         End->HasInstruction ? FOUNDATION_FAULT_HAS_INSTRUCTION : 0u, 0};
    PeiFoundationWriteRecord(Foundation, FOUNDATION_RECORD_FAULTED, &Faulted, sizeof(Faulted));
  }
  PeiFoundationWriteRecord(Foundation, FOUNDATION_RECORD_END, nullptr, 0);
  Foundation->DeepestStack = 0;
}

EFI_STATUS PeiFoundationRunEntry(PEI_FOUNDATION *Foundation, UINT64 Entry, EFI_PEI_FILE_HANDLE File) {
  PeiFoundationBeginRun(Foundation);
  EFI_STATUS Status =
      Foundation->Port.CallEntry(Foundation->Port.Context, Entry, File, Foundation->Services, &Foundation->EntryStackTop);
  PEI_FOUNDATION_RUN_END End = {PEI_FOUNDATION_END_RETURNED, Status, 0, 0, FALSE};
  PeiFoundationEndRun(Foundation, &End);
  return Status;
}

VOID PeiFoundationForgetRecords(PEI_FOUNDATION *Foundation) {
  // The next call is numbered 0 again. PeiFoundationEndRun does not do this, so without it a
  // second run goes on counting and reports the first one's HOBs and copies too. The HOB list and
  // the PPIs are left alone.
  Foundation->CallCount = 0;
  Foundation->CreatedCount = 0;
  Foundation->CopyCount = 0;
}

// The deepest stack use at a service call, measured at its first argument.
VOID PeiFoundationNoteStack(PEI_FOUNDATION *Foundation, const VOID *FirstArgument) {
  UINTN Argument = reinterpret_cast<UINTN>(FirstArgument);
  // A top of zero means no entry is being measured, and an argument above the top is not on the
  // stack below it. The stack grows down: with the top at 0x1000 and the argument at 0xE80, 0x180
  // bytes are in use.
  if (Foundation->EntryStackTop == 0 || Argument > Foundation->EntryStackTop) return;
  if (Foundation->EntryStackTop - Argument > Foundation->DeepestStack) {
    Foundation->DeepestStack = Foundation->EntryStackTop - Argument;
  }
}

// Starts the values of a record: none yet, after room for its header.
VOID PeiFoundationBeginValues(PEI_FOUNDATION *Foundation) {
  Foundation->CallLength = sizeof(FOUNDATION_CALL_RECORD);
  Foundation->CallValueCount = 0;
}

VOID PeiFoundationAddNumber(PEI_FOUNDATION *Foundation, FOUNDATION_FIELD Field, FOUNDATION_VALUE_KIND Kind,
                            UINT64 Number) {
  AddNumber(Foundation, Field, Kind, Number);
}

VOID PeiFoundationAddName(PEI_FOUNDATION *Foundation, FOUNDATION_FIELD Field, const CHAR16 *Name) {
  AddName(Foundation, Field, Name);
}

VOID PeiFoundationAddGuid(PEI_FOUNDATION *Foundation, FOUNDATION_FIELD Field, const EFI_GUID *Guid) {
  AddGuid(Foundation, Field, Guid);
}

// The arguments added since BeginValues, as the call's first record.
UINT32 PeiFoundationRecordCall(PEI_FOUNDATION *Foundation, FOUNDATION_SERVICE Service) {
  // The number is taken before the work, so calls made from a callback get higher ones and the end
  // record can be matched to its start even when calls nest. The buffer is then emptied so that
  // arguments do not appear again among the outputs.
  UINT32 Call = Foundation->CallCount++;
  WriteCall(Foundation, FOUNDATION_RECORD_CALL, Call, Service, 0, 0);
  PeiFoundationBeginValues(Foundation);
  return Call;
}

// The outputs added since, and the status.
EFI_STATUS PeiFoundationFinish(PEI_FOUNDATION *Foundation, UINT32 Call, FOUNDATION_SERVICE Service,
                               EFI_STATUS Status) {
  WriteCall(Foundation, FOUNDATION_RECORD_CALL_END, Call, Service, FOUNDATION_CALL_HAS_STATUS, Status);
  return Status;
}

FOUNDATION_BYTES_AT_RECORD PeiFoundationBytesAt(PEI_FOUNDATION *Foundation, UINT64 Address, UINT32 Named) {
  FOUNDATION_BYTES_AT_RECORD Record = {Named, 0, {}};
  // All the bytes must be readable or none are taken; the record then keeps its zeros, and
  // Readable at 0 tells them from real zeros in memory.
  if (Foundation->Port.Readable(Foundation->Port.Context, Address, sizeof(Record.Bytes))) {
    Record.Readable = 1;
    CopyBytes(Record.Bytes, At<const VOID>(Foundation, Address), sizeof(Record.Bytes));
  }
  return Record;
}

VOID PeiFoundationWriteRecord(PEI_FOUNDATION *Foundation, UINT16 Type, const VOID *Body, UINT16 Length) {
  // Every record passes through this one call, in the order the services write them; how and where
  // it is stored is left to the port.
  Foundation->Port.WriteRecord(Foundation->Port.Context, Type, Body, Length);
}
