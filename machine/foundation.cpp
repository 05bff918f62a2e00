// The test PEI Foundation of the emulated-PC test firmware (a test harness, not product). It
// stands where the host platform stands: the same HOB list at the same address, the same
// pages top down from 0x20000000 with a memory-allocation HOB for each run, the same answers
// to every service, so that a run here and a run on the host can be compared record for record.
#include "machine/foundation.h"

#include "flash/dependency.h"
#include "flash/ffs_file.h"
#include "flash/ffs_section.h"
#include "flash/pe_coff.h"
#include "flash/variable_store.h"
#include "machine/debug_console.h"
#include "machine/memory_layout.h"
#include "pei/capsule_handoff_ppi.h"
#include "pei/foundation_services.h"
#include "pei/read_only_variable_ppi.h"
#include "records/capsule_handoff_file.h"

namespace {

// Permanent memory as the host platform describes it: pages are handed out from the top.
constexpr UINT32 MEMORY_BOTTOM = 0x10000000;
// AllocatePages works down from here to MEMORY_BOTTOM, a span of 0x10000000 bytes or 65536 pages.
// The first single page handed out is therefore 0x1FFFF000.
constexpr UINT32 MEMORY_TOP = 0x20000000;
constexpr UINT8 UNWRITTEN_HOB_BYTE = 0xAF;  // a CreateHob body no Foundation promises
// Caps both logs that ReportState walks, Created and CopyDestinations. A call past the limit is
// still carried out and recorded as it happens, but the closing report has no entry for it.
constexpr UINT32 CREATED_LIMIT = 1024;
// In CHAR16 units, so a name takes at most 1024 bytes of the 2048 in CallBuffer. A longer name is
// cut in the record, while the variable lookup still gets the PEIM's own pointer.
constexpr UINT32 NAME_LIMIT = 512;
constexpr UINT32 CALL_BUFFER_SIZE = 2048;
// One place for each condition in InstallPpis, which appends without a bounds check. Another PPI
// there needs a higher limit here.
constexpr UINT32 PPI_LIMIT = 3;

// The whole state of the Foundation. It is laid over raw memory at a fixed address and no
// constructor runs, so a field means nothing until MachineFoundationClear,
// MachineFoundationRequest or MachineFoundationRun has set it. The services reach it through
// Foundation(), not through their PeiServices argument.
struct MACHINE_FOUNDATION {
  PEI_FOUNDATION_SERVICES Table;
  EFI_PEI_CPU_IO_PPI CpuIo;
  EFI_PEI_PCI_CFG2_PPI PciCfg;
  EFI_PEI_READ_ONLY_VARIABLE_PPI VariablePpi;
  PEI_CAPSULE_HANDOFF_PPI HandoffPpi;
  EFI_PEI_PPI_DESCRIPTOR Ppis[PPI_LIMIT];
  UINT32 PpiCount;
  BOOLEAN Requested;
  // TRUE from just before the PEIM's entry is called until it returns or faults.
  // MachineFoundationReportFault uses it to tell a fault during the run from one outside it.
  BOOLEAN Running;
  BOOLEAN HasStore;
  UINT32 BootMode;
  UINT32 PpiFlags;
  // The status HandleCapsule gives back, taken from the input as it stands.
  UINT32 HandoffAnswer;
  UINT32 Flags;
  UINT32 FailCount;
  // Several entries may name one service. An error among them wins, because Injected is asked
  // before the work and skips warnings; otherwise the first entry decides what SuccessOrWarning
  // returns.
  MACHINE_INPUT_FAIL_BODY Fails[MACHINE_FAIL_LIMIT];
  UINT32 HobEnd;  // where the end HOB lies
  // The lowest address handed out so far, and so the end of the next run of pages.
  // Phit()->EfiFreeMemoryTop follows it after each successful allocation.
  UINT32 FreeMemoryTop;
  // The address of the PEIM's first argument, stored by CallEntry. Zero means no entry has been
  // called since the last clear or the last one has returned, and NoteStack then measures nothing.
  UINT32 EntryStackTop;
  UINT32 DeepestStack;
  UINT32 CallCount;    // calls begun: the next call's index in the record stream
  UINT32 CurrentCall;  // the index of the call last begun, which Finish ends
  UINT32 CreatedCount;
  // Kept because the PEIM fills in a HOB after CreateHob has returned: ReportState goes back to
  // these addresses at the end to read the finished bodies.
  FOUNDATION_HOB_CREATED_RECORD Created[CREATED_LIMIT];
  UINT32 CopyCount;
  UINT32 CopyDestinations[CREATED_LIMIT];
  VARIABLE_STORE Store;
  MACHINE_PAGE_MAP *Map;
  // Bytes of CallBuffer in use, counting the room kept at its front for the record header.
  UINT32 CallLength;
  UINT16 CallValueCount;
  // One buffer serves both records of a call, first the arguments and then the outputs. A service
  // must not start another recorded call before it has finished its own, or the values would mix.
  UINT8 CallBuffer[CALL_BUFFER_SIZE];
};
// The structure is placed by address, not by the linker, so nothing else would notice if it
// outgrew the room reserved for it.
static_assert(sizeof(MACHINE_FOUNDATION) <= MACHINE_FOUNDATION_DATA_SIZE);

MACHINE_FOUNDATION *Foundation() { return reinterpret_cast<MACHINE_FOUNDATION *>(MACHINE_FOUNDATION_DATA); }

UINT32 AddressOf(const VOID *Pointer) { return reinterpret_cast<UINT32>(Pointer); }

// Makes no check that the address is mapped. Where that is in doubt the caller asks Readable
// first, as BytesAt does.
template <typename T>
T *At(UINT32 Address) {
  return reinterpret_cast<T *>(Address);
}

// Copies in the direction that keeps overlapping ranges intact. With From at 0x1000, To at 0x1004
// and Length 8, a forward copy would overwrite the bytes at 0x1004 to 0x1007 before reading them,
// so the copy runs from the end. A Length of zero touches neither pointer, which lets AddNull pass
// nullptr.
VOID CopyBytes(VOID *To, const VOID *From, UINT32 Length) {
  UINT8 *Destination = static_cast<UINT8 *>(To);
  const UINT8 *Source = static_cast<const UINT8 *>(From);
  if (Destination < Source) {
    for (UINT32 Index = 0; Index < Length; Index++) Destination[Index] = Source[Index];
  } else {
    for (UINT32 Index = Length; Index > 0; Index--) Destination[Index - 1] = Source[Index - 1];
  }
}

VOID FillBytes(VOID *To, UINT32 Length, UINT8 Value) {
  UINT8 *Destination = static_cast<UINT8 *>(To);
  for (UINT32 Index = 0; Index < Length; Index++) Destination[Index] = Value;
}

// TRUE when every page of Length bytes at Address is mapped (so reading them cannot fault).
BOOLEAN Readable(UINT32 Address, UINT32 Length) {
  // Nothing would be read, so any address will do. The return also keeps Length - 1 below from
  // wrapping to 0xFFFFFFFF.
  if (Length == 0) return TRUE;
  if (!LiesBelow4GB(Address, Length)) return FALSE;
  // The page of the last byte, not of the byte after it. For 16 bytes at 0x1FFFFFF8 the last byte
  // is 0x20000007, so the pages 0x1FFFF000 and 0x20000000 must both be mapped.
  UINT32 Last = (Address + (Length - 1)) & ~(EFI_PAGE_SIZE - 1);
  // The loop has no condition of its own and ends by equality inside the body. For a range
  // reaching the page 0xFFFFF000 the next step would wrap to 0, and a test such as Page <= Last
  // would hold for good.
  for (UINT32 Page = Address & ~(EFI_PAGE_SIZE - 1);; Page += EFI_PAGE_SIZE) {
    if (!MachinePageMapped(Page)) return FALSE;
    if (Page == Last) return TRUE;
  }
}

// ---- Recording a call: the arguments before the service works, the outputs after.

// Starts the values of a record: none yet, after room for its header.
VOID BeginValues() {
  // The header is filled in later by WriteCall, since the number of values and the status are not
  // known yet.
  Foundation()->CallLength = sizeof(FOUNDATION_CALL_RECORD);
  Foundation()->CallValueCount = 0;
}

// The buffer holds the largest call (a name of NAME_LIMIT characters and a few numbers), so a
// value is never dropped in practice; one that would not fit is left out rather than cut.
VOID AddValue(FOUNDATION_FIELD Field, FOUNDATION_VALUE_KIND Kind, const VOID *Payload, UINT16 Length) {
  MACHINE_FOUNDATION *Self = Foundation();
  FOUNDATION_CALL_VALUE Value = {static_cast<UINT8>(Field), static_cast<UINT8>(Kind), Length};
  // The first test keeps the subtraction in the second from going below zero. In unsigned
  // arithmetic that would give a huge limit and let an oversized value through.
  if (Length > CALL_BUFFER_SIZE - sizeof(Value) || Self->CallLength > CALL_BUFFER_SIZE - sizeof(Value) - Length) {
    return;
  }
  // CallBuffer is a plain byte array at no promised alignment, so the value's header is copied in
  // byte by byte rather than stored through a typed pointer. The payload follows it directly,
  // without padding.
  CopyBytes(Self->CallBuffer + Self->CallLength, &Value, sizeof(Value));
  CopyBytes(Self->CallBuffer + Self->CallLength + sizeof(Value), Payload, Length);
  Self->CallLength += sizeof(Value) + Length;
  Self->CallValueCount++;
}

// Every number is widened to 64 bits, so its payload is 8 bytes whatever the width of the
// argument; Kind tells a reader how to show it.
VOID AddNumber(FOUNDATION_FIELD Field, FOUNDATION_VALUE_KIND Kind, UINT64 Number) {
  AddValue(Field, Kind, &Number, sizeof(Number));
}

// A null pointer is a value with no payload, so the record still shows that the argument was there
// and in which place.
VOID AddNull(FOUNDATION_FIELD Field) { AddValue(Field, FOUNDATION_VALUE_KIND::Null, nullptr, 0); }

VOID AddPointer(FOUNDATION_FIELD Field, const VOID *Pointer) {
  if (Pointer == nullptr) return AddNull(Field);
  AddNumber(Field, FOUNDATION_VALUE_KIND::Address, AddressOf(Pointer));
}

VOID AddGuid(FOUNDATION_FIELD Field, const EFI_GUID *Guid) {
  if (Guid == nullptr) return AddNull(Field);
  // A GUID pointer into unmapped memory is recorded by its address instead of being followed, so
  // that recording the call does not fault by itself. AddName makes no such check.
  if (!Readable(AddressOf(Guid), sizeof(EFI_GUID))) {
    return AddNumber(Field, FOUNDATION_VALUE_KIND::UnreadableGuid, AddressOf(Guid));
  }
  AddValue(Field, FOUNDATION_VALUE_KIND::Guid, Guid, sizeof(EFI_GUID));
}

// The name is read as the PEIM gave it: an unmapped name faults here, before the call is written.
VOID AddName(FOUNDATION_FIELD Field, const CHAR16 *Name) {
  if (Name == nullptr) return AddNull(Field);
  // Counts characters up to the terminator, which is not recorded: u"AB" becomes a payload of 4
  // bytes. An empty name gives a Name value of length 0, distinct from the Null value of a null
  // pointer.
  UINT32 Length = 0;
  while (Length < NAME_LIMIT && Name[Length] != 0) Length++;
  AddValue(Field, FOUNDATION_VALUE_KIND::Name, Name, static_cast<UINT16>(Length * sizeof(CHAR16)));
}

// Puts the header into the room left by BeginValues and writes it with the values as one record.
// It does not reset the buffer; a caller that goes on to add values must call BeginValues itself.
VOID WriteCall(UINT16 Type, UINT32 Index, FOUNDATION_SERVICE Service, UINT8 Flags, EFI_STATUS Status) {
  MACHINE_FOUNDATION *Self = Foundation();
  FOUNDATION_CALL_RECORD Header = {Index, static_cast<UINT8>(Service), Flags, Self->CallValueCount, Status};
  CopyBytes(Self->CallBuffer, &Header, sizeof(Header));
  MachineWriteRecord(Type, Self->CallBuffer, static_cast<UINT16>(Self->CallLength));
}

// The arguments added since BeginValues, as the call's first record.
VOID RecordCall(FOUNDATION_SERVICE Service) {
  MACHINE_FOUNDATION *Self = Foundation();
  // Indexes count from 0. CurrentCall keeps this one so that the end record carries the same
  // index, even with other records, such as a created HOB, written between the two.
  Self->CurrentCall = Self->CallCount++;
  WriteCall(FOUNDATION_RECORD_CALL, Self->CurrentCall, Service, 0, 0);
  // Empties the buffer so that the end record holds the outputs alone and does not repeat the
  // arguments.
  BeginValues();
}

// The outputs added since, and the status.
EFI_STATUS Finish(FOUNDATION_SERVICE Service, EFI_STATUS Status) {
  // Hands Status back so that a service can record its end and return in one statement. Each path
  // out of a service after RecordCall has to pass through here or FinishWithoutStatus, or the
  // stream shows a call without an end.
  WriteCall(FOUNDATION_RECORD_CALL_END, Foundation()->CurrentCall, Service, FOUNDATION_CALL_HAS_STATUS, Status);
  return Status;
}

VOID FinishWithoutStatus(FOUNDATION_SERVICE Service) {
  WriteCall(FOUNDATION_RECORD_CALL_END, Foundation()->CurrentCall, Service, 0, 0);
}

EFI_STATUS RecordUnsupported(FOUNDATION_SERVICE Service, BOOLEAN ReturnsStatus) {
  BeginValues();
  RecordCall(Service);
  // A slot without a status leaves FOUNDATION_CALL_HAS_STATUS out and stores 0, so a reader does
  // not take that 0 for success.
  UINT8 Flags = FOUNDATION_CALL_UNSUPPORTED | (ReturnsStatus ? FOUNDATION_CALL_HAS_STATUS : 0);
  WriteCall(FOUNDATION_RECORD_CALL_END, Foundation()->CurrentCall, Service, Flags, ReturnsStatus ? EFI_UNSUPPORTED : 0);
  return EFI_UNSUPPORTED;
}

// The deepest stack use at a service call, measured at its first argument.
VOID NoteStack(const VOID *FirstArgument) {
  MACHINE_FOUNDATION *Self = Foundation();
  UINT32 Argument = AddressOf(FirstArgument);
  // The second test covers an argument above the entry's, for which the unsigned subtraction below
  // would wrap to a huge depth.
  if (Self->EntryStackTop == 0 || Argument > Self->EntryStackTop) return;
  // The stack grows down, so the distance below the entry's first argument is the use so far. With
  // EntryStackTop 0x5000 and an argument at 0x4F00 it is 0x100 bytes. The argument lies in the
  // caller's frame, so the service's own locals are not counted.
  if (Self->EntryStackTop - Argument > Self->DeepestStack) Self->DeepestStack = Self->EntryStackTop - Argument;
}

// The scenario's failure for Service: an error is returned before the service does anything.
BOOLEAN Injected(FOUNDATION_SERVICE Service, EFI_STATUS *Status) {
  const MACHINE_FOUNDATION *Self = Foundation();
  for (UINT32 Index = 0; Index < Self->FailCount; Index++) {
    // EFI_ERROR tests the top bit of the status, so a warning or a success listed for this service
    // is passed over here and left to SuccessOrWarning. Status is written when the answer is TRUE
    // and otherwise left alone.
    if (Self->Fails[Index].Service == static_cast<UINT32>(Service) && EFI_ERROR(Self->Fails[Index].Status)) {
      *Status = Self->Fails[Index].Status;
      return TRUE;
    }
  }
  return FALSE;
}

// A warning is returned after the service did its work.
EFI_STATUS SuccessOrWarning(FOUNDATION_SERVICE Service) {
  const MACHINE_FOUNDATION *Self = Foundation();
  for (UINT32 Index = 0; Index < Self->FailCount; Index++) {
    // Services come here after Injected found no error for them, so what this returns is a warning
    // or a listed success.
    if (Self->Fails[Index].Service == static_cast<UINT32>(Service)) return Self->Fails[Index].Status;
  }
  return EFI_SUCCESS;
}

// ---- The HOB list.

EFI_HOB_HANDOFF_INFO_TABLE *Phit() { return At<EFI_HOB_HANDOFF_INFO_TABLE>(MACHINE_HOB_LIST); }

// HobEnd must already point at the new place. The PHIT's end pointer names the end HOB itself,
// while free memory begins right after it, 8 bytes further on.
VOID WriteEndHob() {
  MACHINE_FOUNDATION *Self = Foundation();
  EFI_HOB_GENERIC_HEADER End = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  CopyBytes(At<VOID>(Self->HobEnd), &End, sizeof(End));
  Phit()->EfiEndOfHobList = Self->HobEnd;
  Phit()->EfiFreeMemoryBottom = Self->HobEnd + sizeof(EFI_HOB_GENERIC_HEADER);
}

// Starts the list over with the PHIT alone and resets the page allocator. BootMode must be set
// before, since it is copied into the table here.
VOID StartHobList() {
  MACHINE_FOUNDATION *Self = Foundation();
  EFI_HOB_HANDOFF_INFO_TABLE Table = {};
  Table.Header = {EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE), 0};
  Table.Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  Table.BootMode = Self->BootMode;
  Table.EfiMemoryTop = MEMORY_TOP;
  Table.EfiMemoryBottom = MEMORY_BOTTOM;
  Table.EfiFreeMemoryTop = MEMORY_TOP;
  // The table has to be in place before WriteEndHob, which fills in its two remaining fields,
  // EfiEndOfHobList and EfiFreeMemoryBottom. Copied afterwards, it would set them back to zero.
  CopyBytes(Phit(), &Table, sizeof(Table));
  Self->HobEnd = MACHINE_HOB_LIST + sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  Self->FreeMemoryTop = MEMORY_TOP;
  WriteEndHob();
}

// A HOB of HobLength over PlacedLength zeroed bytes where the end HOB stood, and the end HOB
// after it; 0 when it would not fit with the end HOB.
UINT32 AppendHob(UINT16 Type, UINT16 HobLength, UINT32 PlacedLength) {
  MACHINE_FOUNDATION *Self = Foundation();
  UINT32 Used = Self->HobEnd - MACHINE_HOB_LIST;
  // Summed in 64 bits so that a PlacedLength close to 4 GiB cannot wrap and pass as small. The end
  // HOB is counted in because it has to fit again behind the new one.
  UINT64 Wanted = static_cast<UINT64>(PlacedLength) + sizeof(EFI_HOB_GENERIC_HEADER);
  // Wanted is compared with the whole size first, so the subtraction in the second test cannot go
  // below zero.
  if (Wanted > MACHINE_HOB_LIST_SIZE || Used > MACHINE_HOB_LIST_SIZE - Wanted) return 0;
  UINT32 Hob = Self->HobEnd;
  // Also wipes the old end HOB, whose bytes become the header of the new one.
  FillBytes(At<VOID>(Hob), PlacedLength, 0);
  // The header states HobLength, while the list moves on by PlacedLength. The two differ for an
  // input HOB that claims less than a header, see MachineFoundationHob.
  EFI_HOB_GENERIC_HEADER Header = {Type, HobLength, 0};
  CopyBytes(At<VOID>(Hob), &Header, PlacedLength < sizeof(Header) ? PlacedLength : sizeof(Header));
  // HobEnd moves before WriteEndHob, which writes at HobEnd; the other way round the end HOB would
  // land on the HOB just placed.
  Self->HobEnd = Hob + PlacedLength;
  WriteEndHob();
  return Hob;
}

UINT32 AddMemoryAllocationHob(UINT32 Base, UINT32 Length, EFI_MEMORY_TYPE Type) {
  UINT32 Hob =
      AppendHob(EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof(EFI_HOB_MEMORY_ALLOCATION), sizeof(EFI_HOB_MEMORY_ALLOCATION));
  if (Hob == 0) return 0;
  // What is not set below stays zero, the allocation's name GUID among it.
  EFI_HOB_MEMORY_ALLOCATION_HEADER Allocation = {};
  Allocation.MemoryBaseAddress = Base;
  Allocation.MemoryLength = Length;
  Allocation.MemoryType = Type;
  CopyBytes(At<VOID>(Hob + offsetof(EFI_HOB_MEMORY_ALLOCATION, AllocDescriptor)), &Allocation, sizeof(Allocation));
  return Hob;
}

// ---- Pages: each page handed out gets a frame of its own, zeroed through its new mapping.

UINT32 FramesLeft(const MACHINE_PAGE_MAP *Map) {
  if (Map->NextFrame >= Map->FrameLimit) return 0;
  UINT32 Bytes = Map->FrameLimit - Map->NextFrame;
  // The harness's own memory lies inside the range still to come, so it does not count as free.
  // With NextFrame 0x100000, FrameLimit 0x800000 and a harness of 0x100000 bytes at 0x400000,
  // 0x700000 less 0x100000 leaves 0x600000 bytes, or 1536 pages.
  if (Map->NextFrame <= MACHINE_HARNESS_BASE && Map->FrameLimit > MACHINE_HARNESS_BASE) {
    // If the limit falls inside the harness's range, just the part below the limit is taken off.
    Bytes -= Map->FrameLimit - MACHINE_HARNESS_BASE < MACHINE_HARNESS_SIZE ? Map->FrameLimit - MACHINE_HARNESS_BASE
                                                                           : MACHINE_HARNESS_SIZE;
  }
  return Bytes / EFI_PAGE_SIZE;
}

BOOLEAN MapNewPages(UINT32 Base, UINT32 Pages) {
  MACHINE_PAGE_MAP *Map = Foundation()->Map;
  for (UINT32 Index = 0; Index < Pages; Index++) {
    UINT32 Page = Base + Index * EFI_PAGE_SIZE;
    UINT32 Frame = MachineTakeFrame(Map);
    if (Frame == 0 || MachineMapPage(Map, Page, Frame, TRUE) != MachineNotRefused) return FALSE;
    // Written through the page's new address, so the mapping has to come first. The PEIM then
    // finds zeros, not what the frame held before.
    FillBytes(At<VOID>(Page), EFI_PAGE_SIZE, 0);
  }
  return TRUE;
}

// ---- The services.

EFI_STATUS EFIAPI LocatePpi(const EFI_PEI_SERVICES **PeiServices, const EFI_GUID *Guid, UINTN Instance,
                            EFI_PEI_PPI_DESCRIPTOR **Descriptor, VOID **Ppi) {
  // The services share one order: note the stack, record the arguments, return an injected error,
  // check the parameters, do the work, add the outputs, finish. Recording comes first so that a
  // call that faults or fails still shows what was asked. ReportStatusCode and HandleCapsule
  // depart from it where their own comments say so.
  NoteStack(&PeiServices);
  BeginValues();
  AddGuid(FOUNDATION_FIELD::Guid, Guid);
  AddNumber(FOUNDATION_FIELD::Instance, FOUNDATION_VALUE_KIND::Count, Instance);
  RecordCall(FOUNDATION_SERVICE::LocatePpi);
  EFI_STATUS Status;
  if (Injected(FOUNDATION_SERVICE::LocatePpi, &Status)) return Finish(FOUNDATION_SERVICE::LocatePpi, Status);
  if (Guid == nullptr || Ppi == nullptr) return Finish(FOUNDATION_SERVICE::LocatePpi, EFI_INVALID_PARAMETER);
  MACHINE_FOUNDATION *Self = Foundation();
  UINTN Seen = 0;
  for (UINT32 Index = 0; Index < Self->PpiCount; Index++) {
    EFI_PEI_PPI_DESCRIPTOR *Installed = &Self->Ppis[Index];
    // Seen goes up for matching GUIDs alone, because the right side is not evaluated when the
    // GUIDs differ. For Instance 1 the first match compares 0 with 1 and is skipped, and the
    // second compares 1 with 1 and is taken.
    if (!FlashGuidEqual(Installed->Guid, Guid) || Seen++ != Instance) continue;
    *Ppi = Installed->Ppi;
    // Descriptor is optional, unlike Ppi.
    if (Descriptor != nullptr) *Descriptor = Installed;
    return Finish(FOUNDATION_SERVICE::LocatePpi, SuccessOrWarning(FOUNDATION_SERVICE::LocatePpi));
  }
  return Finish(FOUNDATION_SERVICE::LocatePpi, EFI_NOT_FOUND);
}

EFI_STATUS EFIAPI GetBootMode(const EFI_PEI_SERVICES **PeiServices, EFI_BOOT_MODE *BootMode) {
  NoteStack(&PeiServices);
  BeginValues();
  RecordCall(FOUNDATION_SERVICE::GetBootMode);
  EFI_STATUS Status;
  if (Injected(FOUNDATION_SERVICE::GetBootMode, &Status)) return Finish(FOUNDATION_SERVICE::GetBootMode, Status);
  if (BootMode == nullptr) return Finish(FOUNDATION_SERVICE::GetBootMode, EFI_INVALID_PARAMETER);
  *BootMode = Foundation()->BootMode;
  AddNumber(FOUNDATION_FIELD::BootMode, FOUNDATION_VALUE_KIND::Number, Foundation()->BootMode);
  return Finish(FOUNDATION_SERVICE::GetBootMode, SuccessOrWarning(FOUNDATION_SERVICE::GetBootMode));
}

EFI_STATUS EFIAPI SetBootMode(const EFI_PEI_SERVICES **PeiServices, EFI_BOOT_MODE BootMode) {
  NoteStack(&PeiServices);
  BeginValues();
  AddNumber(FOUNDATION_FIELD::BootMode, FOUNDATION_VALUE_KIND::Number, BootMode);
  RecordCall(FOUNDATION_SERVICE::SetBootMode);
  EFI_STATUS Status;
  if (Injected(FOUNDATION_SERVICE::SetBootMode, &Status)) return Finish(FOUNDATION_SERVICE::SetBootMode, Status);
  Foundation()->BootMode = BootMode;
  // The boot mode lives in two places: the field that GetBootMode and the closing report read, and
  // the PHIT, for a PEIM that looks at the HOB list itself. They must change together.
  Phit()->BootMode = BootMode;
  return Finish(FOUNDATION_SERVICE::SetBootMode, SuccessOrWarning(FOUNDATION_SERVICE::SetBootMode));
}

EFI_STATUS EFIAPI GetHobList(const EFI_PEI_SERVICES **PeiServices, VOID **HobList) {
  NoteStack(&PeiServices);
  BeginValues();
  RecordCall(FOUNDATION_SERVICE::GetHobList);
  EFI_STATUS Status;
  if (Injected(FOUNDATION_SERVICE::GetHobList, &Status)) return Finish(FOUNDATION_SERVICE::GetHobList, Status);
  if (HobList == nullptr) return Finish(FOUNDATION_SERVICE::GetHobList, EFI_INVALID_PARAMETER);
  *HobList = At<VOID>(MACHINE_HOB_LIST);
  AddNumber(FOUNDATION_FIELD::HobList, FOUNDATION_VALUE_KIND::Address, MACHINE_HOB_LIST);
  return Finish(FOUNDATION_SERVICE::GetHobList, SuccessOrWarning(FOUNDATION_SERVICE::GetHobList));
}

EFI_STATUS EFIAPI CreateHob(const EFI_PEI_SERVICES **PeiServices, UINT16 Type, UINT16 Length, VOID **Hob) {
  NoteStack(&PeiServices);
  BeginValues();
  AddNumber(FOUNDATION_FIELD::Type, FOUNDATION_VALUE_KIND::Number, Type);
  AddNumber(FOUNDATION_FIELD::Length, FOUNDATION_VALUE_KIND::Number, Length);
  RecordCall(FOUNDATION_SERVICE::CreateHob);
  EFI_STATUS Status;
  if (Injected(FOUNDATION_SERVICE::CreateHob, &Status)) return Finish(FOUNDATION_SERVICE::CreateHob, Status);
  if (Hob == nullptr || Length < sizeof(EFI_HOB_GENERIC_HEADER)) return Finish(FOUNDATION_SERVICE::CreateHob, EFI_INVALID_PARAMETER);
  // As a PEI Foundation does, the length is rounded up to a multiple of 8.
  UINT32 Rounded = (static_cast<UINT32>(Length) + 7u) & ~7u;
  // A HOB's length field has 16 bits. A Length of 0x31 becomes 0x38 and passes, but 0xFFF9 to
  // 0xFFFF round up to 0x10000, which the field cannot hold.
  if (Rounded > 0xFFFF) return Finish(FOUNDATION_SERVICE::CreateHob, EFI_OUT_OF_RESOURCES);
  UINT32 Address = AppendHob(Type, static_cast<UINT16>(Rounded), Rounded);
  if (Address == 0) return Finish(FOUNDATION_SERVICE::CreateHob, EFI_OUT_OF_RESOURCES);
  // AppendHob left the body zeroed. Overwriting it makes a field the PEIM forgot to set show up as
  // 0xAF bytes instead of a plausible zero.
  FillBytes(At<VOID>(Address + sizeof(EFI_HOB_GENERIC_HEADER)), Rounded - sizeof(EFI_HOB_GENERIC_HEADER),
            UNWRITTEN_HOB_BYTE);
  *Hob = At<VOID>(Address);
  MACHINE_FOUNDATION *Self = Foundation();
  FOUNDATION_HOB_CREATED_RECORD Created = {Address, Type, static_cast<UINT16>(Rounded)};
  // The address is logged for ReportState, while the record below goes out at once with the type
  // and the rounded length. The body is not known yet.
  if (Self->CreatedCount < CREATED_LIMIT) Self->Created[Self->CreatedCount++] = Created;
  MachineWriteRecord(FOUNDATION_RECORD_HOB_CREATED, &Created, sizeof(Created));
  AddNumber(FOUNDATION_FIELD::Hob, FOUNDATION_VALUE_KIND::Address, Address);
  return Finish(FOUNDATION_SERVICE::CreateHob, SuccessOrWarning(FOUNDATION_SERVICE::CreateHob));
}

EFI_STATUS EFIAPI AllocatePages(const EFI_PEI_SERVICES **PeiServices, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                EFI_PHYSICAL_ADDRESS *Memory) {
  NoteStack(&PeiServices);
  BeginValues();
  AddNumber(FOUNDATION_FIELD::MemoryType, FOUNDATION_VALUE_KIND::Count, MemoryType);
  AddNumber(FOUNDATION_FIELD::Pages, FOUNDATION_VALUE_KIND::Number, Pages);
  RecordCall(FOUNDATION_SERVICE::AllocatePages);
  EFI_STATUS Status;
  if (Injected(FOUNDATION_SERVICE::AllocatePages, &Status)) return Finish(FOUNDATION_SERVICE::AllocatePages, Status);
  if (Memory == nullptr || Pages == 0) return Finish(FOUNDATION_SERVICE::AllocatePages, EFI_INVALID_PARAMETER);
  MACHINE_FOUNDATION *Self = Foundation();
  // Pages the host platform could hand out but this machine has no frames for are short too.
  if (Pages > (Self->FreeMemoryTop - MEMORY_BOTTOM) / EFI_PAGE_SIZE || Pages > FramesLeft(Self->Map)) {
    return Finish(FOUNDATION_SERVICE::AllocatePages, EFI_OUT_OF_RESOURCES);
  }
  // Cannot overflow: the check above limits Pages to 65536, or 0x10000000 bytes. Three pages from
  // a top of 0x20000000 give Length 0x3000 and the base 0x1FFFD000.
  UINT32 Length = Pages * EFI_PAGE_SIZE;
  // The HOB comes before FreeMemoryTop moves, so when the HOB list is full the call fails with the
  // allocator unchanged.
  if (AddMemoryAllocationHob(Self->FreeMemoryTop - Length, Length, MemoryType) == 0) {
    return Finish(FOUNDATION_SERVICE::AllocatePages, EFI_OUT_OF_RESOURCES);
  }
  Self->FreeMemoryTop -= Length;
  if (!MapNewPages(Self->FreeMemoryTop, Pages)) return Finish(FOUNDATION_SERVICE::AllocatePages, EFI_OUT_OF_RESOURCES);
  Phit()->EfiFreeMemoryTop = Self->FreeMemoryTop;
  *Memory = Self->FreeMemoryTop;
  FOUNDATION_ALLOCATION_RECORD Allocation = {static_cast<UINT32>(MemoryType), 0, Pages, Self->FreeMemoryTop};
  MachineWriteRecord(FOUNDATION_RECORD_ALLOCATION, &Allocation, sizeof(Allocation));
  AddNumber(FOUNDATION_FIELD::Memory, FOUNDATION_VALUE_KIND::Address, Self->FreeMemoryTop);
  return Finish(FOUNDATION_SERVICE::AllocatePages, SuccessOrWarning(FOUNDATION_SERVICE::AllocatePages));
}

// Pool comes from the HOB list, as memory-pool HOBs.
EFI_STATUS EFIAPI AllocatePool(const EFI_PEI_SERVICES **PeiServices, UINTN Size, VOID **Buffer) {
  NoteStack(&PeiServices);
  BeginValues();
  AddNumber(FOUNDATION_FIELD::Size, FOUNDATION_VALUE_KIND::Number, Size);
  RecordCall(FOUNDATION_SERVICE::AllocatePool);
  EFI_STATUS Status;
  if (Injected(FOUNDATION_SERVICE::AllocatePool, &Status)) return Finish(FOUNDATION_SERVICE::AllocatePool, Status);
  if (Buffer == nullptr) return Finish(FOUNDATION_SERVICE::AllocatePool, EFI_INVALID_PARAMETER);
  // The header is added and the sum rounded up to 8, in 64 bits so that a Size near 4 GiB cannot
  // wrap. Size 13 gives 13 + 8 + 7 = 28, rounded down to 24. The largest Size that fits is 65520,
  // giving 65528; one more gives 65536 and is refused below. The body stays zeroed, unlike a
  // CreateHob body.
  UINT64 Length = (static_cast<UINT64>(Size) + sizeof(EFI_HOB_GENERIC_HEADER) + 7) & ~7ull;
  if (Length > 0xFFFF) return Finish(FOUNDATION_SERVICE::AllocatePool, EFI_OUT_OF_RESOURCES);
  UINT32 Hob = AppendHob(EFI_HOB_TYPE_MEMORY_POOL, static_cast<UINT16>(Length), static_cast<UINT32>(Length));
  if (Hob == 0) return Finish(FOUNDATION_SERVICE::AllocatePool, EFI_OUT_OF_RESOURCES);
  *Buffer = At<VOID>(Hob + sizeof(EFI_HOB_GENERIC_HEADER));
  AddNumber(FOUNDATION_FIELD::Buffer, FOUNDATION_VALUE_KIND::Address, Hob + sizeof(EFI_HOB_GENERIC_HEADER));
  return Finish(FOUNDATION_SERVICE::AllocatePool, SuccessOrWarning(FOUNDATION_SERVICE::AllocatePool));
}

VOID EFIAPI CopyMem(VOID *Destination, VOID *Source, UINTN Length) {
  NoteStack(&Destination);
  BeginValues();
  AddPointer(FOUNDATION_FIELD::Destination, Destination);
  AddPointer(FOUNDATION_FIELD::Source, Source);
  AddNumber(FOUNDATION_FIELD::Length, FOUNDATION_VALUE_KIND::Number, Length);
  RecordCall(FOUNDATION_SERVICE::CopyMem);
  MACHINE_FOUNDATION *Self = Foundation();
  FOUNDATION_COPY_RECORD Copy = {AddressOf(Destination), AddressOf(Source), Length};
  // Kept so that ReportState can look at the first bytes of each destination when the run is over.
  if (Self->CopyCount < CREATED_LIMIT) Self->CopyDestinations[Self->CopyCount++] = AddressOf(Destination);
  // Written before the copy, so that if the copy faults the stream already names both addresses
  // and the length.
  MachineWriteRecord(FOUNDATION_RECORD_COPY, &Copy, sizeof(Copy));
  // Overlapping ranges are copied as if through a buffer.
  CopyBytes(Destination, Source, Length);
  FinishWithoutStatus(FOUNDATION_SERVICE::CopyMem);
}

VOID EFIAPI SetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
  NoteStack(&Buffer);
  BeginValues();
  AddPointer(FOUNDATION_FIELD::Buffer, Buffer);
  AddNumber(FOUNDATION_FIELD::Size, FOUNDATION_VALUE_KIND::Number, Size);
  AddNumber(FOUNDATION_FIELD::Value, FOUNDATION_VALUE_KIND::Number, Value);
  RecordCall(FOUNDATION_SERVICE::SetMem);
  FillBytes(Buffer, Size, Value);
  FinishWithoutStatus(FOUNDATION_SERVICE::SetMem);
}

EFI_STATUS EFIAPI ReportStatusCode(const EFI_PEI_SERVICES **PeiServices, EFI_STATUS_CODE_TYPE Type,
                                   EFI_STATUS_CODE_VALUE Value, UINT32 Instance, const EFI_GUID *CallerId,
                                   const EFI_STATUS_CODE_DATA *Data) {
  NoteStack(&PeiServices);
  BeginValues();
  AddNumber(FOUNDATION_FIELD::Type, FOUNDATION_VALUE_KIND::Code, Type);
  AddNumber(FOUNDATION_FIELD::Value, FOUNDATION_VALUE_KIND::Code, Value);
  AddNumber(FOUNDATION_FIELD::Instance, FOUNDATION_VALUE_KIND::Count, Instance);
  AddGuid(FOUNDATION_FIELD::CallerId, CallerId);
  AddPointer(FOUNDATION_FIELD::Data, Data);
  RecordCall(FOUNDATION_SERVICE::ReportStatusCode);
  // What the PEIM reported counts, whether or not the Foundation could deliver it.
  FOUNDATION_STATUS_CODE_RECORD Report = {Type, Value, Instance, CallerId != nullptr, Data != nullptr, 0, {}};
  if (CallerId != nullptr) CopyBytes(Report.Caller, CallerId, sizeof(EFI_GUID));
  MachineWriteRecord(FOUNDATION_RECORD_STATUS_CODE, &Report, sizeof(Report));
  EFI_STATUS Status;
  if (Injected(FOUNDATION_SERVICE::ReportStatusCode, &Status)) return Finish(FOUNDATION_SERVICE::ReportStatusCode, Status);
  return Finish(FOUNDATION_SERVICE::ReportStatusCode, SuccessOrWarning(FOUNDATION_SERVICE::ReportStatusCode));
}

EFI_STATUS EFIAPI GetVariable(const EFI_PEI_SERVICES **PeiServices, const CHAR16 *VariableName,
                              const EFI_GUID *VendorGuid, UINT32 *Attributes, UINTN *DataSize, VOID *Data) {
  NoteStack(&PeiServices);
  BeginValues();
  AddName(FOUNDATION_FIELD::VariableName, VariableName);
  AddGuid(FOUNDATION_FIELD::VendorGuid, VendorGuid);
  // DataSize is both input and output, so the size the caller offered is recorded here and the
  // size found is added to the end record.
  if (DataSize == nullptr) {
    AddNull(FOUNDATION_FIELD::DataSize);
  } else {
    AddNumber(FOUNDATION_FIELD::DataSize, FOUNDATION_VALUE_KIND::Number, *DataSize);
  }
  RecordCall(FOUNDATION_SERVICE::GetVariable);
  EFI_STATUS Status;
  if (Injected(FOUNDATION_SERVICE::GetVariable, &Status)) return Finish(FOUNDATION_SERVICE::GetVariable, Status);
  if (VariableName == nullptr || VendorGuid == nullptr || DataSize == nullptr) {
    return Finish(FOUNDATION_SERVICE::GetVariable, EFI_INVALID_PARAMETER);
  }
  MACHINE_FOUNDATION *Self = Foundation();
  STORED_VARIABLE Variable;
  // A missing store, an absent variable and a lookup that fails for another reason all get the
  // same answer. HasStore is tested first because Store is not filled without it.
  if (!Self->HasStore || FindVariable(&Self->Store, VariableName, VendorGuid, &Variable).Problem != FlashOk) {
    return Finish(FOUNDATION_SERVICE::GetVariable, EFI_NOT_FOUND);
  }
  UINT32 Size = Variable.Data.Size;
  // Tested before Data, so a caller may pass size 0 and a null Data to learn the size needed.
  // Attributes is left alone on this path.
  if (Size > *DataSize) {
    *DataSize = Size;
    AddNumber(FOUNDATION_FIELD::DataSize, FOUNDATION_VALUE_KIND::Number, Size);
    return Finish(FOUNDATION_SERVICE::GetVariable, EFI_BUFFER_TOO_SMALL);
  }
  // The buffer is large enough by now, so a null Data is an error unless the variable is empty and
  // there is nothing to copy.
  if (Data == nullptr && Size != 0) return Finish(FOUNDATION_SERVICE::GetVariable, EFI_INVALID_PARAMETER);
  CopyBytes(Data, Variable.Data.Bytes, Size);
  *DataSize = Size;
  if (Attributes != nullptr) *Attributes = Variable.Attributes;
  AddNumber(FOUNDATION_FIELD::DataSize, FOUNDATION_VALUE_KIND::Number, Size);
  return Finish(FOUNDATION_SERVICE::GetVariable, SuccessOrWarning(FOUNDATION_SERVICE::GetVariable));
}

// The first 16 bytes at Address, where they are mapped.
FOUNDATION_BYTES_AT_RECORD BytesAt(UINT32 Address, UINT32 Named) {
  // Named is how the record identifies itself: the address for a capsule handoff, the copy's index
  // for a copied destination. For unmapped memory Readable is FALSE and the bytes stay zero.
  FOUNDATION_BYTES_AT_RECORD Record = {Named, Readable(Address, 16), {}};
  if (Record.Readable) CopyBytes(Record.Bytes, At<VOID>(Address), sizeof(Record.Bytes));
  return Record;
}

EFI_STATUS EFIAPI HandleCapsule(const EFI_PEI_SERVICES **PeiServices, UINT32 CapsuleBase) {
  NoteStack(&PeiServices);
  BeginValues();
  AddNumber(FOUNDATION_FIELD::CapsuleBase, FOUNDATION_VALUE_KIND::Address, CapsuleBase);
  RecordCall(FOUNDATION_SERVICE::HandleCapsule);
  // The first bytes are captured at the moment of the handoff, before anything can change them.
  // The answer is then the input's HandoffAnswer; the list of injected failures is not consulted
  // here.
  FOUNDATION_BYTES_AT_RECORD Handoff = BytesAt(CapsuleBase, CapsuleBase);
  MachineWriteRecord(FOUNDATION_RECORD_HANDOFF, &Handoff, sizeof(Handoff));
  return Finish(FOUNDATION_SERVICE::HandleCapsule, Foundation()->HandoffAnswer);
}

// A slot the Foundation does not implement, of any signature: the call is recorded, and a
// slot that returns a status answers EFI_UNSUPPORTED (any other, zero).
template <FOUNDATION_SERVICE Service, bool ReturnsStatus, typename Result, typename... Arguments>
Result EFIAPI Unsupported(Arguments...) {
  // The stack is not measured for these calls, so they do not count towards DeepestStack.
  EFI_STATUS Status = RecordUnsupported(Service, ReturnsStatus);
  if constexpr (ReturnsStatus) {
    return Status;
  } else if constexpr (!__is_same(Result, VOID)) {
    // Value-initialised: zero for a number, null for a pointer.
    return Result{};
  }
}

template <FOUNDATION_SERVICE Service, typename Result, typename... Arguments>
VOID Fill(Result(EFIAPI *&Slot)(Arguments...)) {
  // Result and Arguments are deduced from the slot's own type, so the stub has exactly the
  // signature its caller expects. Whether it returns a status is judged by type alone, which is
  // why a slot returning 32-bit data must go through FillValue instead.
  Slot = Unsupported<Service, __is_same(Result, EFI_STATUS), Result, Arguments...>;
}

// A slot that returns a value read from a device, not a status, even where it is 32 bits.
template <FOUNDATION_SERVICE Service, typename Result, typename... Arguments>
VOID FillValue(Result(EFIAPI *&Slot)(Arguments...)) {
  Slot = Unsupported<Service, false, Result, Arguments...>;
}

// Every accessor is recorded under the one service number CpuIo, so the stream shows that such a
// call was made but not which accessor or with what arguments.
VOID FillCpuIo(EFI_PEI_CPU_IO_PPI *CpuIo) {
  Fill<FOUNDATION_SERVICE::CpuIo>(CpuIo->Mem.Read);
  Fill<FOUNDATION_SERVICE::CpuIo>(CpuIo->Mem.Write);
  Fill<FOUNDATION_SERVICE::CpuIo>(CpuIo->Io.Read);
  Fill<FOUNDATION_SERVICE::CpuIo>(CpuIo->Io.Write);
  Fill<FOUNDATION_SERVICE::CpuIo>(CpuIo->IoRead8);
  Fill<FOUNDATION_SERVICE::CpuIo>(CpuIo->IoRead16);
  // Read as data, not as a status: with Fill the PEIM would receive EFI_UNSUPPORTED as if the port
  // had held that value. MemRead32 below is the same case.
  FillValue<FOUNDATION_SERVICE::CpuIo>(CpuIo->IoRead32);
  Fill<FOUNDATION_SERVICE::CpuIo>(CpuIo->IoRead64);
  Fill<FOUNDATION_SERVICE::CpuIo>(CpuIo->IoWrite8);
  Fill<FOUNDATION_SERVICE::CpuIo>(CpuIo->IoWrite16);
  Fill<FOUNDATION_SERVICE::CpuIo>(CpuIo->IoWrite32);
  Fill<FOUNDATION_SERVICE::CpuIo>(CpuIo->IoWrite64);
  Fill<FOUNDATION_SERVICE::CpuIo>(CpuIo->MemRead8);
  Fill<FOUNDATION_SERVICE::CpuIo>(CpuIo->MemRead16);
  FillValue<FOUNDATION_SERVICE::CpuIo>(CpuIo->MemRead32);
  Fill<FOUNDATION_SERVICE::CpuIo>(CpuIo->MemRead64);
  Fill<FOUNDATION_SERVICE::CpuIo>(CpuIo->MemWrite8);
  Fill<FOUNDATION_SERVICE::CpuIo>(CpuIo->MemWrite16);
  Fill<FOUNDATION_SERVICE::CpuIo>(CpuIo->MemWrite32);
  Fill<FOUNDATION_SERVICE::CpuIo>(CpuIo->MemWrite64);
}

VOID FillTable(MACHINE_FOUNDATION *Self) {
  PEI_FOUNDATION_SERVICES *Table = &Self->Table;
  *Table = {};
  Table->Hdr.Signature = PEI_SERVICES_SIGNATURE;
  // Major revision in the high half and minor in the low, 0x00010046 in all.
  Table->Hdr.Revision = (1u << 16) | 70;  // PI 1.7
  Table->Hdr.HeaderSize = sizeof(PEI_FOUNDATION_SERVICES);
  Fill<FOUNDATION_SERVICE::InstallPpi>(Table->InstallPpi);
  Fill<FOUNDATION_SERVICE::ReInstallPpi>(Table->ReInstallPpi);
  Table->LocatePpi = LocatePpi;
  Fill<FOUNDATION_SERVICE::NotifyPpi>(Table->NotifyPpi);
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
  // Just the addresses are taken here; the two tables behind them are filled further down. They
  // lie in the same structure as Table and so last as long as it does.
  Table->CpuIo = &Self->CpuIo;
  Table->PciCfg = &Self->PciCfg;
  Fill<FOUNDATION_SERVICE::FfsFindFileByName>(Table->FfsFindFileByName);
  Fill<FOUNDATION_SERVICE::FfsGetFileInfo>(Table->FfsGetFileInfo);
  Fill<FOUNDATION_SERVICE::FfsGetVolumeInfo>(Table->FfsGetVolumeInfo);
  Fill<FOUNDATION_SERVICE::RegisterForShadow>(Table->RegisterForShadow);
  Fill<FOUNDATION_SERVICE::FindSectionData3>(Table->FindSectionData3);
  Fill<FOUNDATION_SERVICE::FfsGetFileInfo2>(Table->FfsGetFileInfo2);
  Fill<FOUNDATION_SERVICE::ResetSystem2>(Table->ResetSystem2);
  Fill<FOUNDATION_SERVICE::FreePages>(Table->FreePages);
  FillCpuIo(&Self->CpuIo);
  Fill<FOUNDATION_SERVICE::PciCfg>(Self->PciCfg.Read);
  Fill<FOUNDATION_SERVICE::PciCfg>(Self->PciCfg.Write);
  Fill<FOUNDATION_SERVICE::PciCfg>(Self->PciCfg.Modify);
  Self->VariablePpi.GetVariable = GetVariable;
  Fill<FOUNDATION_SERVICE::GetNextVariableName>(Self->VariablePpi.GetNextVariableName);
  Self->HandoffPpi.HandleCapsule = HandleCapsule;
}

// The PPIs the input asks for, in the host platform's order.
VOID InstallPpis(MACHINE_FOUNDATION *Self) {
  // Each descriptor carries the terminate flag, so each is a complete list of its own.
  constexpr UINTN Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  Self->PpiCount = 0;
  if (Self->PpiFlags & MACHINE_PPI_MEMORY_DISCOVERED) {
    // The interface is null, as the PPI's presence is its whole message. LocatePpi therefore
    // succeeds for it and sets *Ppi to null.
    Self->Ppis[Self->PpiCount++] = {Flags, &EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID, nullptr};
  }
  if (Self->PpiFlags & MACHINE_PPI_READ_ONLY_VARIABLE) {
    Self->Ppis[Self->PpiCount++] = {Flags, &EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID, &Self->VariablePpi};
  }
  if (Self->PpiFlags & MACHINE_PPI_CAPSULE_HANDOFF) {
    Self->Ppis[Self->PpiCount++] = {Flags, &gPeiCapsuleHandoffPpiGuid, &Self->HandoffPpi};
  }
}

// The callback by which EvaluatePeiDependency asks about a GUID; Context is the foundation that
// FindPeim passes in. It sees what InstallPpis has put in Ppis, so that must have run before.
BOOLEAN PpiInstalled(VOID *Context, const EFI_GUID *Guid) {
  const MACHINE_FOUNDATION *Self = static_cast<const MACHINE_FOUNDATION *>(Context);
  for (UINT32 Index = 0; Index < Self->PpiCount; Index++) {
    if (FlashGuidEqual(Self->Ppis[Index].Guid, Guid)) return TRUE;
  }
  return FALSE;
}

// ---- Finding the PEIM and calling it.

struct MACHINE_PEIM {
  // The address of the FFS file in the flash, handed to the entry as its first argument.
  UINT32 FileHandle;
  UINT32 EntryPoint;
  BOOLEAN DepexSatisfied;
};

// The volumes of the flash, in order: the NV-data volume's store, and the first FFS volume
// that holds the PEIM's file.
BOOLEAN FindVolumes(MACHINE_FOUNDATION *Self, FLASH_VIEW Flash, FFS_FILE *File) {
  UINT32 Cursor = 0;
  FIRMWARE_VOLUME Volume;
  for (;;) {
    FLASH_RESULT Result = NextFirmwareVolume(Flash, &Cursor, &Volume);
    if (Result.Problem == FlashEnd) return FALSE;
    // A damaged volume is skipped rather than ending the search. This counts on NextFirmwareVolume
    // having moved Cursor on, as the loop has no other progress.
    if (Result.Problem != FlashOk) continue;
    if (FlashGuidEqual(Volume.FileSystemGuid, &EFI_SYSTEM_NV_DATA_FV_GUID)) {
      // The last NV-data volume seen decides HasStore. The walk stops at the PEIM's volume, so a
      // store behind it is not reached.
      Self->HasStore = ReadVolumeVariableStore(&Volume, &Self->Store).Problem == FlashOk;
      continue;
    }
    if (Volume.HoldsFfs && FindFfsFile(&Volume, &gCapsuleHandoffPeiFileGuid, File).Problem == FlashOk) return TRUE;
  }
}

MACHINE_PEIM FindPeim(MACHINE_FOUNDATION *Self, UINT32 FlashBase) {
  // The flash runs from FlashBase up to 4 GiB. A base of 0xFF800000 gives a size of 0x00800000, or
  // 8 MiB.
  FLASH_VIEW Flash = {At<const UINT8>(FlashBase), static_cast<UINT32>(SIZE_4GB - FlashBase), 0};
  FFS_FILE File;
  // The code below relies on MachineRefuse not coming back: File would be unset otherwise.
  if (!FindVolumes(Self, Flash, &File)) MachineRefuse(MachineRefusedNoPeimVolume, 0);
  // DepexSatisfied starts as TRUE, so a PEIM without a dependency section may run.
  MACHINE_PEIM Peim = {AddressOf(File.Bytes.Bytes), 0, TRUE};
  FFS_SECTION Section;
  FLASH_RESULT Found = FindFfsSection(File.Data, EFI_SECTION_PEI_DEPEX, &Section);
  // Refuses a failed search but not a search that merely found no section; in that case the next
  // step is skipped.
  if (FlashFailed(Found)) MachineRefuse(MachineRefusedBadPeimFile, File.Bytes.Origin);
  if (Found.Problem == FlashOk &&
      EvaluatePeiDependency(Section.Data, PpiInstalled, Self, &Peim.DepexSatisfied).Problem != FlashOk) {
    MachineRefuse(MachineRefusedBadDependency, Section.Data.Origin);
  }
  PE_COFF_IMAGE Image;
  if (FindFfsSection(File.Data, EFI_SECTION_TE, &Section).Problem != FlashOk ||
      ReadTeImage(Section.Data, &Image).Problem != FlashOk) {
    MachineRefuse(MachineRefusedBadPeimFile, File.Bytes.Origin);
  }
  // The image is executed where it lies in the flash and is not relocated here, so its addresses
  // must already suit that place.
  if (!TeRunsInPlaceAt(&Image, AddressOf(Section.Data.Bytes)))
    MachineRefuse(MachineRefusedNotInPlace, Section.Data.Origin);
  // The entry point is stored relative to the image base: a base of 0xFFF00000 and an offset of
  // 0x340 give 0xFFF00340.
  Peim.EntryPoint = static_cast<UINT32>(Image.ImageBase) + Image.AddressOfEntryPoint;
  return Peim;
}

// A flash update is due only after a warm reset that left the update variable behind.
VOID ChooseBootMode(MACHINE_FOUNDATION *Self, BOOLEAN WarmBoot, UINT32 PagesKept) {
  static constexpr CHAR16 UpdateVariable[] = u"CapsuleUpdateData";
  STORED_VARIABLE Variable;
  BOOLEAN VariableFound =
      Self->HasStore &&
      FindVariable(&Self->Store, UpdateVariable, &EFI_CAPSULE_VENDOR_GUID, &Variable).Problem == FlashOk;
  // In any other case the boot mode from the input stands.
  if (WarmBoot && VariableFound) Self->BootMode = BOOT_ON_FLASH_UPDATE;
  // StartHobList wrote the PHIT with the input's mode, so a changed one has to be written again
  // before the PEIM can read it.
  Phit()->BootMode = Self->BootMode;
  FOUNDATION_BOOT_MODE_CHOSEN_RECORD Chosen = {WarmBoot, VariableFound, Self->BootMode, PagesKept};
  MachineWriteRecord(FOUNDATION_RECORD_BOOT_MODE_CHOSEN, &Chosen, sizeof(Chosen));
}

// Calls the entry as a PEI Foundation does (IA-32 cdecl), keeping where its arguments lie: the
// stack pointer at the call, from which each service measures the stack in use.
EFI_STATUS CallEntry(UINT32 Entry, UINT32 FileHandle, const EFI_PEI_SERVICES **Services, UINT32 *Top) {
  EFI_STATUS Status;
  // Arguments are pushed last to first, so ESP then points at FileHandle, and it is stored before
  // the call because the services read it during the call. The operands sit in registers, as the
  // pushes would shift anything addressed through ESP. The entry, the services and Top are in EBX,
  // EDI and ESI, which cdecl preserves; ECX, EDX and the flags may change and are declared so. The
  // final add drops the two arguments.
  __asm__ volatile(
      "pushl %[services]\n\t"
      "pushl %[file]\n\t"
      "movl %%esp, (%[top])\n\t"
      "call *%[entry]\n\t"
      "addl $8, %%esp"
      : "=a"(Status), [file] "+c"(FileHandle)
      : [entry] "b"(Entry), [services] "D"(Services), [top] "S"(Top)
      : "edx", "memory", "cc");
  return Status;
}

}  // namespace

// Has to run before anything else here, since the memory starts with unknown content. It resets
// the flags and counts that guard the other fields and leaves the rest stale, PpiCount included,
// which InstallPpis sets itself.
VOID MachineFoundationClear() {
  MACHINE_FOUNDATION *Self = Foundation();
  Self->Requested = FALSE;
  Self->Running = FALSE;
  Self->FailCount = 0;
  Self->CallCount = 0;
  Self->CreatedCount = 0;
  Self->CopyCount = 0;
  Self->EntryStackTop = 0;
  Self->DeepestStack = 0;
  Self->HasStore = FALSE;
}

BOOLEAN MachineFoundationRequested() { return Foundation()->Requested; }

VOID MachineFoundationRequest(const MACHINE_INPUT_FOUNDATION_BODY &Body) {
  MACHINE_FOUNDATION *Self = Foundation();
  Self->Requested = TRUE;
  Self->BootMode = Body.BootMode;
  Self->PpiFlags = Body.Ppis;
  Self->HandoffAnswer = Body.HandoffAnswer;
  Self->Flags = Body.Flags;
  // Last, because the PHIT takes its boot mode from Self. It also starts the list over, so HOB
  // entries of the input must follow the request and not precede it.
  StartHobList();
}

// MachineFoundationClear leaves Flags as it was, so without a request the field may be stale and 0
// is returned instead.
UINT32 MachineFoundationFlags() { return Foundation()->Requested ? Foundation()->Flags : 0; }

VOID MachineFoundationFail(const MACHINE_INPUT_FAIL_BODY &Body, UINT32 Where) {
  MACHINE_FOUNDATION *Self = Foundation();
  // Failures belong to a requested foundation, so an entry that comes before the request is
  // refused, as is a service number past the last one known.
  if (!Self->Requested || Body.Service > static_cast<UINT32>(FOUNDATION_SERVICE_LAST)) MachineRefuse(MachineRefusedBadEntry, Where);
  if (Self->FailCount == MACHINE_FAIL_LIMIT) MachineRefuse(MachineRefusedTooManyFailures, Where);
  Self->Fails[Self->FailCount++] = Body;
}

VOID MachineFoundationHob(const MACHINE_INPUT_HOB_BODY &Body, UINT32 Where) {
  if (!Foundation()->Requested) MachineRefuse(MachineRefusedBadEntry, Where);
  UINT32 Address;
  if (Body.Type == EFI_HOB_TYPE_UEFI_CAPSULE) {
    // A capsule HOB is built whole from the entry's base and length. For the other types
    // Body.Length is the HOB's own length, the body stays zero and Body.Base is not used.
    Address = AppendHob(Body.Type, sizeof(CAPSULE_VOLUME_HOB), sizeof(CAPSULE_VOLUME_HOB));
    if (Address != 0) {
      At<CAPSULE_VOLUME_HOB>(Address)->BaseAddress = Body.Base;
      At<CAPSULE_VOLUME_HOB>(Address)->Length = Body.Length;
    }
  } else {
    if (Body.Length > 0xFFFF) MachineRefuse(MachineRefusedBadHob, Where);
    UINT16 Length = static_cast<UINT16>(Body.Length);
    // A length below a header's is written as given, but 8 bytes are still placed. An input of
    // length 4 yields a HOB that claims 4 while the next one starts 8 bytes on, so a scenario can
    // present a malformed list without the header being overwritten.
    Address =
        AppendHob(Body.Type, Length, Length < sizeof(EFI_HOB_GENERIC_HEADER) ? sizeof(EFI_HOB_GENERIC_HEADER) : Length);
  }
  if (Address == 0) MachineRefuse(MachineRefusedBadHob, Where);
}

namespace {

// What the run left, before how it ended.
VOID ReportState() {
  const MACHINE_FOUNDATION *Self = Foundation();
  FOUNDATION_RUN_STATE_RECORD State = {Self->BootMode, Self->DeepestStack};
  MachineWriteRecord(FOUNDATION_RECORD_RUN_STATE, &State, sizeof(State));
  for (UINT32 Index = 0; Index < Self->CreatedCount; Index++) {
    const FOUNDATION_HOB_CREATED_RECORD &Hob = Self->Created[Index];
    // Looks at HOBs made through CreateHob, not at those the input placed. One too short for a
    // base and a length is skipped, as reading it would run into the next HOB.
    if (Hob.Type != EFI_HOB_TYPE_UEFI_CAPSULE || Hob.Length < sizeof(CAPSULE_VOLUME_HOB)) continue;
    const CAPSULE_VOLUME_HOB *Capsule = At<const CAPSULE_VOLUME_HOB>(Hob.Address);
    // Index is the place among all HOBs created, not among the capsule HOBs. If the second HOB
    // created is the first capsule HOB, its record says 1, which matches it with the creation
    // records.
    FOUNDATION_CAPSULE_HOB_RECORD Record = {Index, 0, Capsule->BaseAddress, Capsule->Length};
    MachineWriteRecord(FOUNDATION_RECORD_CAPSULE_HOB, &Record, sizeof(Record));
  }
  for (UINT32 Index = 0; Index < Self->CopyCount; Index++) {
    // Read at the end of the run, so this shows what the destination holds now, after later
    // writes, and not what the copy put there. A destination that is not mapped is reported as
    // such instead of faulting.
    FOUNDATION_BYTES_AT_RECORD Kind = BytesAt(Self->CopyDestinations[Index], Index);
    MachineWriteRecord(FOUNDATION_RECORD_COPIED_KIND, &Kind, sizeof(Kind));
  }
}

VOID WriteEnd() { MachineWriteRecord(FOUNDATION_RECORD_END, nullptr, 0); }

}  // namespace

VOID MachineFoundationReportFault(BOOLEAN PageFault, UINT32 Address, UINT32 Eip) {
  MACHINE_FOUNDATION *Self = Foundation();
  // Without a PEIM running the fault is not the run's, and no foundation records are written for
  // it.
  if (!Self->Running) return;
  // Cleared before the report, which reads memory the PEIM has written: a second fault there comes
  // back to the test above and returns at once instead of starting another report.
  Self->Running = FALSE;
  ReportState();
  // Any other exception leaves the state and the end record here, without a fault record.
  if (PageFault) {
    FOUNDATION_FAULTED_RECORD Faulted = {Address, Eip, FOUNDATION_FAULT_HAS_INSTRUCTION, 0};
    MachineWriteRecord(FOUNDATION_RECORD_FAULTED, &Faulted, sizeof(Faulted));
  }
  WriteEnd();
}

VOID MachineFoundationRun(MACHINE_PAGE_MAP *Map, UINT32 FlashBase, BOOLEAN WarmBoot, UINT32 PagesKept) {
  MACHINE_FOUNDATION *Self = Foundation();
  // Needed before the entry is called, since AllocatePages takes its frames from this map.
  Self->Map = Map;
  FillTable(Self);
  InstallPpis(Self);
  // The order matters on both sides: the dependency expression is judged against the PPIs just
  // installed, and the search also finds the variable store that ChooseBootMode looks into next.
  MACHINE_PEIM Peim = FindPeim(Self, FlashBase);
  if (Self->Flags & MACHINE_FOUNDATION_DECIDE_BOOT_MODE) ChooseBootMode(Self, WarmBoot, PagesKept);
  // The PEI services pointer lives just below the IDT, as the PI standard asks for IA-32.
  const EFI_PEI_SERVICES **Services = At<const EFI_PEI_SERVICES *>(MACHINE_IDT - sizeof(UINT32));
  *Services = reinterpret_cast<const EFI_PEI_SERVICES *>(&Self->Table);
  FOUNDATION_DISPATCHED_RECORD Dispatched = {Peim.EntryPoint, AddressOf(Services), AddressOf(&Self->Table),
                                             Peim.DepexSatisfied};
  // Written before the call, so even a PEIM that faults on its first instruction leaves its entry
  // point and table addresses in the stream.
  MachineWriteRecord(FOUNDATION_RECORD_DISPATCHED, &Dispatched, sizeof(Dispatched));
  // A PEI Foundation never calls a PEIM whose dependency expression does not hold: the run
  // ends with the verdict and the boot mode as they stand, nothing asked of any service.
  if (!Peim.DepexSatisfied) {
    // The stack depth is 0 because no entry was called.
    FOUNDATION_RUN_STATE_RECORD State = {Self->BootMode, 0};
    MachineWriteRecord(FOUNDATION_RECORD_RUN_STATE, &State, sizeof(State));
    WriteEnd();
    return;
  }
  Self->Running = TRUE;
  // The status is held back until ReportState has run, so that a normal end and a fault give the
  // same order: state, how it ended, end record.
  FOUNDATION_RETURNED_RECORD Returned = {CallEntry(Peim.EntryPoint, Peim.FileHandle, Services, &Self->EntryStackTop)};
  // The frame it pointed into is gone, and NoteStack must not measure against it.
  Self->EntryStackTop = 0;
  Self->Running = FALSE;
  ReportState();
  MachineWriteRecord(FOUNDATION_RECORD_RETURNED, &Returned, sizeof(Returned));
  WriteEnd();
}
