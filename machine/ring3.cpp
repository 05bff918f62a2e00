// PEIMs at ring 3 on the emulated PC's test firmware (a test harness, not product): the calls
// into ring 3, and the faults that are a service's call or a call's return.
#include "machine/ring3.h"

#include "machine/paging.h"

extern "C" const UINT8 MachinePeimReturned[];
extern "C" UINT64 MachineEnterPeim(const MACHINE_RING3_CONTEXT *Context, UINT32 *SavedEsp);
extern "C" [[noreturn]] VOID MachineResumeFromPeim(UINT32 SavedEsp, UINT32 Eax, UINT32 Edx);
extern "C" [[noreturn]] VOID MachineCallService(UINT32 Function, UINT32 ServiceEsp);

namespace {

constexpr UINT32 PAGE_FAULT_VECTOR = 14;
constexpr UINT32 PEIM_STACK_TOP = MACHINE_PEIM_STACK + MACHINE_PEIM_STACK_SIZE;
constexpr UINT32 SERVICE_STACK_TOP = MACHINE_SERVICE_STACK + MACHINE_SERVICE_STACK_SIZE;
// A write by ring 3 to a page not present: how running off the stack faults.
constexpr UINT32 USER_WRITE_NOT_PRESENT = 0x6;
// An instruction fetch by ring 3 (I/D, bit 4, with the no-execute bit on): a call that fails.
constexpr UINT32 USER_FETCH_NOT_PRESENT = 0x14;

UINT32 AddressOf(const VOID *Pointer) { return reinterpret_cast<UINT32>(Pointer); }

UINT32 *Word(UINT32 Address) { return reinterpret_cast<UINT32 *>(Address); }

UINT32 StackPointer() {
  UINT32 Esp;
  __asm__ volatile("movl %%esp, %0" : "=r"(Esp));
  return Esp;
}

// Where a call's arguments start on the PEIM's stack. From the Foundation's stack: as
// PeiFoundationCallIa32Entry lays out an entry's call, 16 bytes below a 16-byte boundary (the
// pointer it keeps and its padding above). From a service: below the PEIM's place of the
// service's own frames (what the call into ring 3 still pushes, RING0_FRAMES, among them), so
// that the services the call makes run below them, with room for as many words as the
// arguments, 16-byte aligned.
UINT32 ArgumentsStart(UINT32 Count) {
  constexpr UINT32 RING0_FRAMES = 96;
  UINT32 Esp = StackPointer();
  if (Esp < MACHINE_SERVICE_STACK || Esp >= SERVICE_STACK_TOP) return PEIM_STACK_TOP - 16;
  if (Esp - MACHINE_SERVICE_STACK < RING0_FRAMES) return 0;  // used up
  UINT32 Room = (Count * sizeof(UINT32) + 15) & ~15u;
  return ((Esp - RING0_FRAMES - MACHINE_RING3_SERVICE_SHIFT) & ~15u) - Room;
}

BOOLEAN OnPeimStack(UINT32 Address, UINT32 Length) {
  return Address >= MACHINE_PEIM_STACK && Address <= PEIM_STACK_TOP && Length <= PEIM_STACK_TOP - Address;
}

// Where a service called now may use the services' stack up to: below the frames of the
// service whose notification is running, if one is.
UINT32 ServiceStackLimit(const MACHINE_RING3 *Ring3) {
  if (Ring3->CallDepth == 0) return SERVICE_STACK_TOP;
  UINT32 Waiting = Ring3->SavedEsp[Ring3->CallDepth - 1];
  return Waiting >= MACHINE_SERVICE_STACK && Waiting < SERVICE_STACK_TOP ? Waiting : SERVICE_STACK_TOP;
}

// A published service called from ring 3: the PEIM's return address and registers kept, its
// arguments copied to the service stack, the service run there at ring 0. A PEIM that calls a
// service with its stack pointer off its stack, or, from a notification, above the place of
// the service that called it (where that service's frames lie on the services' stack), or
// nests deeper than the harness keeps track of, faults at the service's address, as it would
// calling any other supervisor address; the last two at the bound they reached.
BOOLEAN CallService(MACHINE_RING3 *Ring3, const MACHINE_EXCEPTION_FRAME *Frame, MACHINE_RING3_FAULT *Fault) {
  UINT32 UserEsp = Frame->UserEsp;
  if (!OnPeimStack(UserEsp, sizeof(UINT32))) return FALSE;
  if (Ring3->ServiceDepth == MACHINE_RING3_NESTING_LIMIT) {
    *Fault = {Frame->Eip, Frame->ErrorCode, Frame->Eip, FOUNDATION_BOUND_SERVICE_NESTING, MACHINE_RING3_NESTING_LIMIT};
    return FALSE;
  }
  UINT32 Arguments = UserEsp + 4;
  UINT32 ServiceEsp = Arguments + MACHINE_RING3_SERVICE_SHIFT;
  // Could the service's own frames, which lie as far below as they would on the PEIM's stack
  // on a board, run into the guard page below the services' stack? Then the PEIM has used its
  // stack up: the fault is at the guard page below it, as a board's would be, never a double
  // fault of the harness.
  if (ServiceEsp - MACHINE_SERVICE_STACK < MACHINE_RING3_SERVICE_ROOM) {
    *Fault = {MACHINE_PEIM_STACK - sizeof(UINT32), USER_WRITE_NOT_PRESENT, 0, FOUNDATION_BOUND_NONE, 0};
    return FALSE;
  }
  UINT32 Limit = ServiceStackLimit(Ring3);
  BOOLEAN Nested = Limit != SERVICE_STACK_TOP;
  if (Nested && (ServiceEsp > Limit || Limit - ServiceEsp < MACHINE_RING3_ARGUMENT_WORDS * sizeof(UINT32))) {
    *Fault = {Frame->Eip, Frame->ErrorCode, Frame->Eip, FOUNDATION_BOUND_SERVICE_FRAMES, 0};
    return FALSE;
  }
  Ring3->Functions[Ring3->ServiceDepth] = Frame->Eip;
  MACHINE_RING3_CONTEXT &Caller = Ring3->Callers[Ring3->ServiceDepth++];
  Caller = {*Word(UserEsp), UserEsp + 4, 0, 0, Frame->Ebx, Frame->Esi, Frame->Edi, Frame->Ebp};
  // Words past the top of the PEIM's stack are not the PEIM's to give: the service reads them
  // as zeros, from the page the harness keeps above the services' stack for them, so that a
  // call from the stack's top bytes is given no services pointer and ends as the PEIM's fault.
  for (UINT32 Index = 0; Index < MACHINE_RING3_ARGUMENT_WORDS; Index++) {
    UINT32 From = Arguments + Index * sizeof(UINT32);
    *Word(ServiceEsp + Index * sizeof(UINT32)) = OnPeimStack(From, sizeof(UINT32)) ? *Word(From) : 0;
  }
  MachineCallService(Frame->Eip, ServiceEsp);
}

}  // namespace

// Called by start.S on the service stack once a service returned: where ring 3 goes on.
extern "C" const MACHINE_RING3_CONTEXT *MachineServiceReturned(UINT32 Eax, UINT32 Edx) {
  MACHINE_RING3 *Ring3 = MachineRing3State();
  MACHINE_RING3_CONTEXT *Caller = &Ring3->Callers[--Ring3->ServiceDepth];
  Caller->Eax = Eax;
  Caller->Edx = Edx;
  return Caller;
}

UINT32 MachineRing3ServiceCalled(const MACHINE_RING3 *Ring3) {
  return Ring3->ServiceDepth == 0 ? 0 : Ring3->Functions[Ring3->ServiceDepth - 1];
}

MACHINE_RING3 *MachineRing3State() { return reinterpret_cast<MACHINE_RING3 *>(MACHINE_RING3_STATE); }

VOID MachineRing3Clear(MACHINE_RING3 *Ring3) {
  Ring3->PublishedCount = 0;
  Ring3->CallDepth = 0;
  Ring3->ServiceDepth = 0;
}

BOOLEAN MachineRing3Publish(MACHINE_RING3 *Ring3, UINT32 Function) {
  if (Function == 0 || MachineRing3Published(Ring3, Function)) return TRUE;
  if (Ring3->PublishedCount == MACHINE_RING3_PUBLISHED_LIMIT) return FALSE;
  Ring3->Published[Ring3->PublishedCount++] = Function;
  return TRUE;
}

BOOLEAN MachineRing3Published(const MACHINE_RING3 *Ring3, UINT32 Function) {
  for (UINT32 Index = 0; Index < Ring3->PublishedCount; Index++) {
    if (Ring3->Published[Index] == Function) return TRUE;
  }
  return FALSE;
}

BOOLEAN MachineRing3Call(MACHINE_RING3 *Ring3, UINT32 Function, const UINT32 *Arguments, UINT32 Count,
                         UINTN *ArgumentsAt, UINT64 *Result, MACHINE_RING3_FAULT *Fault) {
  UINT32 Start = ArgumentsStart(Count);
  // The PEIM's stack is used up: its call would have pushed onto the guard page below it.
  if (Start < MACHINE_PEIM_STACK + sizeof(UINT32)) {
    *Fault = {MACHINE_PEIM_STACK - sizeof(UINT32), USER_WRITE_NOT_PRESENT, 0, FOUNDATION_BOUND_NONE, 0};
    return FALSE;
  }
  if (Ring3->CallDepth == MACHINE_RING3_NESTING_LIMIT) {
    *Fault = {Function, USER_FETCH_NOT_PRESENT, 0, FOUNDATION_BOUND_CALL_NESTING, MACHINE_RING3_NESTING_LIMIT};
    return FALSE;
  }
  UINT32 ReturnAddress = Start - sizeof(UINT32);
  *Word(ReturnAddress) = AddressOf(MachinePeimReturned);
  for (UINT32 Index = 0; Index < Count; Index++) *Word(Start + Index * sizeof(UINT32)) = Arguments[Index];
  if (ArgumentsAt != nullptr) *ArgumentsAt = Start + MACHINE_RING3_SERVICE_SHIFT;
  const MACHINE_RING3_CONTEXT Context = {Function, ReturnAddress, 0, 0, 0, 0, 0, 0};
  *Result = MachineEnterPeim(&Context, &Ring3->SavedEsp[Ring3->CallDepth++]);
  Ring3->CallDepth--;
  return TRUE;
}

BOOLEAN MachineRing3Trap(MACHINE_RING3 *Ring3, const MACHINE_EXCEPTION_FRAME *Frame, UINT32 FaultAddress,
                         MACHINE_RING3_FAULT *Fault) {
  if (!MachineFromRing3(*Frame) || Frame->Vector != PAGE_FAULT_VECTOR || Frame->Eip != FaultAddress) return FALSE;
  if (FaultAddress == AddressOf(MachinePeimReturned)) {
    if (Ring3->CallDepth == 0) return FALSE;
    MachineResumeFromPeim(Ring3->SavedEsp[Ring3->CallDepth - 1], Frame->Eax, Frame->Edx);
  }
  if (!MachineRing3Published(Ring3, FaultAddress)) return FALSE;
  return CallService(Ring3, Frame, Fault);
}
