// PEIMs at ring 3 on the emulated PC's test firmware (a test harness, not product). A PEIM's
// code runs at ring 3 on its own stack, on pages mapped for it; the harness's own pages are
// the supervisor's. A call into a published service is a fetch from a supervisor page, so it
// faults: the fault handler runs the service at ring 0 and goes back to ring 3 at the return
// address, as RET would. The return address of every call into ring 3 is another supervisor
// address, MachinePeimReturned, whose fetch ends the call.
//
// A service runs on the service stack, MACHINE_RING3_SERVICE_SHIFT bytes above where the PEIM
// called it, with its arguments copied there: the stack depth it measures is the
// PEIM's own, and nothing it keeps on its stack is within a PEIM's reach, though a service may
// call a notification back at ring 3 (on the PEIM's stack, below the call that led to it).
#pragma once

#include "foundation/event_stream.h"
#include "machine/descriptors.h"
#include "machine/memory_layout.h"

// Where ring 3 resumes, and with what (start.S reads it at these offsets).
struct MACHINE_RING3_CONTEXT {
  UINT32 Eip;
  UINT32 Esp;
  UINT32 Eax;
  UINT32 Edx;
  UINT32 Ebx;
  UINT32 Esi;
  UINT32 Edi;
  UINT32 Ebp;
};
static_assert(sizeof(MACHINE_RING3_CONTEXT) == 32 && offsetof(MACHINE_RING3_CONTEXT, Ebp) == 28);

inline constexpr UINT32 MACHINE_RING3_PUBLISHED_LIMIT = 96;
inline constexpr UINT32 MACHINE_RING3_NESTING_LIMIT = 32;
inline constexpr UINT32 MACHINE_RING3_SERVICE_SHIFT = MACHINE_SERVICE_STACK - MACHINE_PEIM_STACK;
static_assert(MACHINE_SERVICE_STACK > MACHINE_PEIM_STACK && MACHINE_SERVICE_STACK_SIZE == MACHINE_PEIM_STACK_SIZE);
// The room a service keeps below the PEIM's call for its own frames (those of the Foundation's
// deepest service, a notification's call among them, take well under it).
inline constexpr UINT32 MACHINE_RING3_SERVICE_ROOM = 0x2000;
// The words of a PEIM's stack a service is given: more than the widest service takes (CpuIo's
// Mem.Read, seven).
inline constexpr UINT32 MACHINE_RING3_ARGUMENT_WORDS = 8;

struct MACHINE_RING3 {
  UINT32 PublishedCount;
  UINT32 Published[MACHINE_RING3_PUBLISHED_LIMIT];  // the functions a PEIM may call
  UINT32 CallDepth;                                 // calls into ring 3 not yet returned
  UINT32 SavedEsp[MACHINE_RING3_NESTING_LIMIT];     // of the ring-0 code that made each
  UINT32 ServiceDepth;                              // services under way
  MACHINE_RING3_CONTEXT Callers[MACHINE_RING3_NESTING_LIMIT];  // where each goes back to
  UINT32 Functions[MACHINE_RING3_NESTING_LIMIT];               // the service each called
};
static_assert(sizeof(MACHINE_RING3) <= MACHINE_RING3_STATE_SIZE);

// Forgets every published function and every call.
VOID MachineRing3Clear(MACHINE_RING3 *Ring3);
// Function becomes a service a PEIM may call; FALSE when the list is full.
BOOLEAN MachineRing3Publish(MACHINE_RING3 *Ring3, UINT32 Function);
BOOLEAN MachineRing3Published(const MACHINE_RING3 *Ring3, UINT32 Function);

// A call into or from ring 3 that cannot be made, as the processor would have faulted making
// it: the address, the page-fault error code (an instruction fetch by ring 3 for a fault at
// the function, past how deep the harness keeps track of calls), the instruction that made it
// (0 for none) and the bound of what the harness spends on the PEIM's behalf that it reached
// (FOUNDATION_BOUND_*), with the bound's value.
struct MACHINE_RING3_FAULT {
  UINT64 Address;
  UINT32 ErrorCode;
  UINT32 Eip;
  UINT32 Bound;
  UINT32 Limit;
};

// The service the innermost call from ring 3 under way called, 0 outside any: where a call
// the Foundation cannot serve (a services pointer it never gave) faults.
UINT32 MachineRing3ServiceCalled(const MACHINE_RING3 *Ring3);

// Ring 3's own state, in the harness's memory: the one MACHINE_RING3 of a boot.
MACHINE_RING3 *MachineRing3State();

// Calls Function at ring 3 with Count argument words and MachinePeimReturned as its return
// address, and gives back in *Result what it left in EDX:EAX. From the Foundation's own stack
// the call starts at the top of the PEIM's stack, aligned as an IA-32 Foundation aligns an
// entry's call; from a service, below the PEIM's call that led to it. *ArgumentsAt, when
// given, is where the arguments lie as the services see them. FALSE, with *Fault, when the
// PEIM's stack is used up or the calls nest too deep: the caller ends the run with the fault.
BOOLEAN MachineRing3Call(MACHINE_RING3 *Ring3, UINT32 Function, const UINT32 *Arguments, UINT32 Count,
                         UINTN *ArgumentsAt, UINT64 *Result, MACHINE_RING3_FAULT *Fault);

// For the fault handler: a fault from ring 3 that is a call of a published service or the
// return of a call into ring 3 is taken up here and does not return; for any other, FALSE,
// with *Fault set when the fault to report is not the frame's own alone (a service called with
// too little of the PEIM's stack below the call: the guard page below it; a service call at a
// bound: the frame's fault, naming the bound), else left alone.
BOOLEAN MachineRing3Trap(MACHINE_RING3 *Ring3, const MACHINE_EXCEPTION_FRAME *Frame, UINT32 FaultAddress,
                         MACHINE_RING3_FAULT *Fault);
