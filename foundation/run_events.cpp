// The events of a run: every service call with its arguments before it works and its
// outputs and status after, so that a run on any machine can be compared with a run on any
// other event for event; and, when the run ends, what it left and how it ended.
#include "foundation/foundation_internal.h"

#include "records/hob.h"

namespace FoundationInternal {
namespace {

VOID AddValue(PEI_FOUNDATION *Self, FOUNDATION_FIELD Field, FOUNDATION_VALUE_KIND Kind, const VOID *Payload,
              UINT16 Length) {
  FOUNDATION_CALL_VALUE Value = {static_cast<UINT8>(Field), static_cast<UINT8>(Kind), Length};
  // Could the value run past the call's buffer? The buffer holds the largest call (a name of
  // PEI_FOUNDATION_NAME_LIMIT characters and a few numbers, or a list of GUIDs), so a value
  // is never dropped in practice; one that would not fit is left out rather than cut.
  if (Length > PEI_FOUNDATION_CALL_BUFFER_SIZE - sizeof(Value) ||
      Self->CallLength > PEI_FOUNDATION_CALL_BUFFER_SIZE - sizeof(Value) - Length) {
    return;
  }
  CopyBytes(Self->CallBuffer + Self->CallLength, &Value, sizeof(Value));
  if (Length != 0) CopyBytes(Self->CallBuffer + Self->CallLength + sizeof(Value), Payload, Length);
  Self->CallLength += sizeof(Value) + Length;
  Self->CallValueCount++;
}

VOID WriteCall(PEI_FOUNDATION *Self, UINT16 Type, UINT32 Index, FOUNDATION_SERVICE Service, UINT8 Flags,
               EFI_STATUS Status) {
  FOUNDATION_CALL_EVENT Header = {Index, static_cast<UINT8>(Service), Flags, Self->CallValueCount, Status};
  CopyBytes(Self->CallBuffer, &Header, sizeof(Header));
  PeiFoundationWriteEvent(Self, Type, Self->CallBuffer, static_cast<UINT16>(Self->CallLength));
}

// What the run left, before how it ended.
VOID WriteRunState(PEI_FOUNDATION *Self) {
  UINT32 Deepest = Self->DeepestStack > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<UINT32>(Self->DeepestStack);
  FOUNDATION_RUN_STATE_EVENT State = {Self->BootMode, Deepest};
  PeiFoundationWriteEvent(Self, FOUNDATION_EVENT_RUN_STATE, &State, sizeof(State));
  // The HOBs lie in the Foundation's own list, which a PEIM may have written but not moved.
  for (UINT32 Index = 0; Index < Self->CreatedCount; Index++) {
    const FOUNDATION_HOB_CREATED_EVENT &Hob = Self->Created[Index];
    FOUNDATION_BYTES_AT_EVENT Body = {Index, 1, {}};
    if (Hob.Length < sizeof(EFI_HOB_GENERIC_HEADER) + sizeof(Body.Bytes)) continue;
    CopyBytes(Body.Bytes, At<const VOID>(Self, Hob.Address + sizeof(EFI_HOB_GENERIC_HEADER)), sizeof(Body.Bytes));
    PeiFoundationWriteEvent(Self, FOUNDATION_EVENT_HOB_LEFT, &Body, sizeof(Body));
  }
  for (UINT32 Index = 0; Index < Self->CopyCount; Index++) {
    FOUNDATION_BYTES_AT_EVENT Left = PeiFoundationBytesAt(Self, Self->CopyDestinations[Index], Index);
    PeiFoundationWriteEvent(Self, FOUNDATION_EVENT_COPY_LEFT, &Left, sizeof(Left));
  }
}

}  // namespace

PEI_FOUNDATION *OpenService(const EFI_PEI_SERVICES **PeiServices, const VOID *FirstArgument) {
  PEI_FOUNDATION *Self = OpenPointerlessService(FirstArgument);
  // Could the services pointer be one the Foundation never gave? Then nothing it points at is
  // read: the run ends here.
  if (PeiServices != Self->Services) Self->Port.Abandon(Self->Port.Context);
  return Self;
}

PEI_FOUNDATION *OpenPointerlessService(const VOID *FirstArgument) {
  PEI_FOUNDATION *Self = PeiFoundationOfRun();
  PeiFoundationNoteStack(Self, FirstArgument);
  PeiFoundationBeginValues(Self);
  return Self;
}

VOID AddNull(PEI_FOUNDATION *Self, FOUNDATION_FIELD Field) {
  AddValue(Self, Field, FOUNDATION_VALUE_KIND::Null, nullptr, 0);
}

VOID AddNumber(PEI_FOUNDATION *Self, FOUNDATION_FIELD Field, FOUNDATION_VALUE_KIND Kind, UINT64 Number) {
  AddValue(Self, Field, Kind, &Number, sizeof(Number));
}

// A pointer into the platform's memory is its physical address; one into the caller's own
// memory is told as such.
VOID AddPointer(PEI_FOUNDATION *Self, FOUNDATION_FIELD Field, const VOID *Pointer) {
  if (Pointer == nullptr) return AddNull(Self, Field);
  UINT64 Address;
  if (!Self->Port.PointerToAddress(Self->Port.Context, Pointer, &Address)) {
    return AddValue(Self, Field, FOUNDATION_VALUE_KIND::HostPointer, nullptr, 0);
  }
  AddNumber(Self, Field, FOUNDATION_VALUE_KIND::Address, Address);
}

VOID AddGuid(PEI_FOUNDATION *Self, FOUNDATION_FIELD Field, const EFI_GUID *Guid) {
  if (Guid == nullptr) return AddNull(Self, Field);
  UINT64 Address;
  // Could the GUID lie where nothing was placed? Then its address is traced, not its bytes.
  if (Self->Port.PointerToAddress(Self->Port.Context, Guid, &Address) &&
      !Self->Port.Readable(Self->Port.Context, Address, sizeof(EFI_GUID))) {
    return AddNumber(Self, Field, FOUNDATION_VALUE_KIND::UnreadableGuid, Address);
  }
  AddValue(Self, Field, FOUNDATION_VALUE_KIND::Guid, Guid, sizeof(EFI_GUID));
}

// The name is read as the PEIM gave it: an unreadable name faults here, before the call is written.
VOID AddName(PEI_FOUNDATION *Self, FOUNDATION_FIELD Field, const CHAR16 *Name) {
  if (Name == nullptr) return AddNull(Self, Field);
  UINT32 Length = 0;
  while (Length < PEI_FOUNDATION_NAME_LIMIT && Peek(Self, &Name[Length]) != 0) Length++;
  AddValue(Self, Field, FOUNDATION_VALUE_KIND::Name, Name, static_cast<UINT16>(Length * sizeof(CHAR16)));
}

BOOLEAN Injected(const PEI_FOUNDATION *Self, FOUNDATION_SERVICE Service, EFI_STATUS *Status) {
  for (UINT32 Index = 0; Index < Self->FailCount; Index++) {
    if (Self->Failures[Index].Service == Service && EFI_ERROR(Self->Failures[Index].Status)) {
      *Status = Self->Failures[Index].Status;
      return TRUE;
    }
  }
  return FALSE;
}

EFI_STATUS SuccessOrWarning(const PEI_FOUNDATION *Self, FOUNDATION_SERVICE Service) {
  for (UINT32 Index = 0; Index < Self->FailCount; Index++) {
    if (Self->Failures[Index].Service == Service) return Self->Failures[Index].Status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS FinishAfterCallbacks(PEI_FOUNDATION *Self, UINT32 Call, FOUNDATION_SERVICE Service, EFI_STATUS Status) {
  PeiFoundationBeginValues(Self);
  return PeiFoundationFinish(Self, Call, Service, Status);
}

VOID FinishWithoutStatus(PEI_FOUNDATION *Self, UINT32 Call, FOUNDATION_SERVICE Service) {
  WriteCall(Self, FOUNDATION_EVENT_CALL_END, Call, Service, 0, 0);
}

EFI_STATUS TraceUnsupported(FOUNDATION_SERVICE Service, BOOLEAN ReturnsStatus) {
  PEI_FOUNDATION *Self = PeiFoundationOfRun();
  PeiFoundationBeginValues(Self);
  UINT32 Call = PeiFoundationTraceCall(Self, Service);
  UINT8 Flags = FOUNDATION_CALL_UNSUPPORTED | (ReturnsStatus ? FOUNDATION_CALL_HAS_STATUS : 0);
  WriteCall(Self, FOUNDATION_EVENT_CALL_END, Call, Service, Flags, ReturnsStatus ? EFI_UNSUPPORTED : 0);
  return EFI_UNSUPPORTED;
}

}  // namespace FoundationInternal

using namespace FoundationInternal;

PEI_FOUNDATION *PeiFoundationOpenService(const EFI_PEI_SERVICES **PeiServices, const VOID *FirstArgument) {
  return OpenService(PeiServices, FirstArgument);
}

VOID PeiFoundationBeginRun(PEI_FOUNDATION *Foundation) {
  Foundation->Running = TRUE;
  Foundation->DeepestStack = 0;
}

VOID PeiFoundationEndRun(PEI_FOUNDATION *Foundation, const PEI_FOUNDATION_RUN_END *End) {
  Foundation->Running = FALSE;
  Foundation->EntryStackTop = 0;
  WriteRunState(Foundation);
  if (End->How == PEI_FOUNDATION_END_RETURNED) {
    FOUNDATION_RETURNED_EVENT Returned = {End->Status};
    PeiFoundationWriteEvent(Foundation, FOUNDATION_EVENT_RETURNED, &Returned, sizeof(Returned));
  } else if (End->How == PEI_FOUNDATION_END_FAULTED) {
    FOUNDATION_FAULTED_EVENT Faulted = {End->Address,
                                         End->HasInstruction ? End->Instruction : 0,
                                         End->HasInstruction ? FOUNDATION_FAULT_HAS_INSTRUCTION : 0u,
                                         End->Bound,
                                         End->Limit,
                                         0};
    PeiFoundationWriteEvent(Foundation, FOUNDATION_EVENT_FAULTED, &Faulted, sizeof(Faulted));
  }
  PeiFoundationWriteEvent(Foundation, FOUNDATION_EVENT_END, nullptr, 0);
  Foundation->DeepestStack = 0;
}

EFI_STATUS PeiFoundationRunEntry(PEI_FOUNDATION *Foundation, UINT64 Entry, EFI_PEI_FILE_HANDLE File) {
  PeiFoundationBeginRun(Foundation);
  EFI_STATUS Status =
      Foundation->Port.CallEntry(Foundation->Port.Context, Entry, File, Foundation->Services, &Foundation->EntryStackTop);
  PEI_FOUNDATION_RUN_END End = {PEI_FOUNDATION_END_RETURNED, Status, 0, 0, FALSE, FOUNDATION_BOUND_NONE, 0};
  PeiFoundationEndRun(Foundation, &End);
  return Status;
}

VOID PeiFoundationForgetEvents(PEI_FOUNDATION *Foundation) {
  Foundation->CallCount = 0;
  Foundation->CreatedCount = 0;
  Foundation->CopyCount = 0;
}

// The deepest stack use at a service call, measured at its first argument.
VOID PeiFoundationNoteStack(PEI_FOUNDATION *Foundation, const VOID *FirstArgument) {
  UINTN Argument = reinterpret_cast<UINTN>(FirstArgument);
  // Could the argument lie above the entry's stack (a call from outside any run)? Then there
  // is no depth to measure.
  if (Foundation->EntryStackTop == 0 || Argument > Foundation->EntryStackTop) return;
  if (Foundation->EntryStackTop - Argument > Foundation->DeepestStack) {
    Foundation->DeepestStack = Foundation->EntryStackTop - Argument;
  }
}

// Starts the values of an event: none yet, after room for its header.
VOID PeiFoundationBeginValues(PEI_FOUNDATION *Foundation) {
  Foundation->CallLength = sizeof(FOUNDATION_CALL_EVENT);
  Foundation->CallValueCount = 0;
}

// The arguments added since BeginValues, as the call's first event.
UINT32 PeiFoundationTraceCall(PEI_FOUNDATION *Foundation, FOUNDATION_SERVICE Service) {
  UINT32 Call = Foundation->CallCount++;
  WriteCall(Foundation, FOUNDATION_EVENT_CALL, Call, Service, 0, 0);
  PeiFoundationBeginValues(Foundation);
  return Call;
}

// The outputs added since, and the status.
EFI_STATUS PeiFoundationFinish(PEI_FOUNDATION *Foundation, UINT32 Call, FOUNDATION_SERVICE Service,
                               EFI_STATUS Status) {
  WriteCall(Foundation, FOUNDATION_EVENT_CALL_END, Call, Service, FOUNDATION_CALL_HAS_STATUS, Status);
  return Status;
}

EFI_STATUS PeiFoundationTracePpiCall(PEI_FOUNDATION *Foundation, const EFI_GUID *Ppi, UINT8 Function,
                                      const FOUNDATION_PPI_ARGUMENT *Arguments, UINT32 ArgumentCount,
                                      EFI_STATUS Status) {
  UINT32 Count = ArgumentCount > FOUNDATION_PPI_ARGUMENT_LIMIT ? FOUNDATION_PPI_ARGUMENT_LIMIT : ArgumentCount;
  static_assert(sizeof(FOUNDATION_PPI_CALL_EVENT) + FOUNDATION_PPI_ARGUMENT_LIMIT * sizeof(FOUNDATION_PPI_ARGUMENT) <=
                PEI_FOUNDATION_CALL_BUFFER_SIZE);
  FOUNDATION_PPI_CALL_EVENT Header = {Foundation->CallCount++, {}, Function, 0, static_cast<UINT16>(Count), Status};
  CopyBytes(&Header.Ppi, Ppi, sizeof(Header.Ppi));
  CopyBytes(Foundation->CallBuffer, &Header, sizeof(Header));
  UINT32 Length = sizeof(Header);
  for (UINT32 Index = 0; Index < Count; Index++, Length += sizeof(FOUNDATION_PPI_ARGUMENT)) {
    FOUNDATION_PPI_ARGUMENT Argument = {Arguments[Index].Value, Arguments[Index].Kind, 0, 0, 0, {}};
    if (Argument.Kind == static_cast<UINT8>(FOUNDATION_VALUE_KIND::Address)) {
      FOUNDATION_BYTES_AT_EVENT At = PeiFoundationBytesAt(Foundation, Argument.Value, 0);
      Argument.Readable = static_cast<UINT8>(At.Readable);
      CopyBytes(Argument.Bytes, At.Bytes, sizeof(Argument.Bytes));
    }
    CopyBytes(Foundation->CallBuffer + Length, &Argument, sizeof(Argument));
  }
  PeiFoundationWriteEvent(Foundation, FOUNDATION_EVENT_PPI_CALL, Foundation->CallBuffer, static_cast<UINT16>(Length));
  return Status;
}

FOUNDATION_BYTES_AT_EVENT PeiFoundationBytesAt(PEI_FOUNDATION *Foundation, UINT64 Address, UINT32 Named) {
  FOUNDATION_BYTES_AT_EVENT Record = {Named, 0, {}};
  // Could the bytes lie where nothing was placed? Then the event says so, and none is read.
  if (Foundation->Port.Readable(Foundation->Port.Context, Address, sizeof(Record.Bytes))) {
    Record.Readable = 1;
    CopyBytes(Record.Bytes, At<const VOID>(Foundation, Address), sizeof(Record.Bytes));
  }
  return Record;
}

VOID PeiFoundationWriteEvent(PEI_FOUNDATION *Foundation, UINT16 Type, const VOID *Body, UINT16 Length) {
  Foundation->Port.WriteEvent(Foundation->Port.Context, Type, Body, Length);
}
