// The events the emulated-PC test firmware (a test harness, not product) writes to the
// debug console, and the end of a run through isa-debug-exit.
#pragma once

#include "machine/machine_protocol.h"

VOID MachineWriteEvent(UINT16 Type, const VOID *Body, UINT16 Length);
// An event whose body is a fixed part followed by a variable one.
VOID MachineWriteEvent2(UINT16 Type, const VOID *Head, UINT16 HeadLength, const VOID *Tail, UINT16 TailLength);

[[noreturn]] VOID MachineExit(UINT32 Code);
// Reports why the harness will not run and ends with MACHINE_EXIT_REFUSED.
[[noreturn]] VOID MachineRefuse(MACHINE_REFUSAL Reason, UINT32 Where);
