// The emulated PC's port of the PEI Foundation (foundation/) in its test firmware (a test
// harness, not product): pages handed out top down and mapped as they go, the guard from the
// page tables, every record to the debug console as it happens, and each entry the
// Foundation's dispatcher asks for called in place. It installs the PPIs the input asks for and
// serves variables from the flash image's store; what the harness adds (the scenario layer's
// stand-ins) it takes as the host platform does: bytes a PEIM may read, and functions of them
// a PEIM may call.
#pragma once

#include "foundation/foundation.h"
#include "machine/descriptors.h"
#include "machine/machine_protocol.h"
#include "machine/paging.h"
#include "machine/ring3.h"

// Forgets any earlier boot's state (RAM survives a reset): first thing at every boot.
VOID MachineFoundationClear();

// Taking the input's entries, before paging is on. Each refuses a bad entry itself.
VOID MachineFoundationRequest(const MACHINE_INPUT_FOUNDATION_BODY &Body);
UINT32 MachineFoundationFlags();
VOID MachineFoundationFail(const MACHINE_INPUT_FAIL_BODY &Body, UINT32 Where);
VOID MachineFoundationHob(const MACHINE_INPUT_HOB_BODY &Body, UINT32 Where);
// The variable that makes a warm boot a flash update.
VOID MachineFoundationBootVariable(const EFI_GUID &Vendor, const CHAR16 *Name, UINT32 Length, UINT32 Where);
BOOLEAN MachineFoundationRequested();

// Once the guard is on: the Foundation's own PPIs installed and its services published, for
// the harness to add its own through the three functions below. Pages it is handed come from
// Map's frames.
VOID MachineFoundationBegin(MACHINE_PAGE_MAP *Map);
// The Foundation, to install what the harness adds.
PEI_FOUNDATION *MachineFoundationCore();
// Size bytes where a PEIM may read them, among what the port publishes, until the run begins;
// nullptr when they do not fit.
VOID *MachineFoundationInterfaceBytes(UINT32 Size);
// Function becomes one a PEIM may call; FALSE when the list is full.
BOOLEAN MachineFoundationPublish(const VOID *Function);

// Dispatches the PEIMs and reports what they did. WarmBoot: this boot found the warm-reset
// marker; PagesKept: the pages it mapped again as RAM kept them.
VOID MachineFoundationRun(UINT32 FlashBase, BOOLEAN WarmBoot, UINT32 PagesKept);

// For the fault handler first: a service's call from ring 3, or the return of a PEIM's entry
// or notification, is taken up and does not return; FALSE for any other fault.
BOOLEAN MachineFoundationTrap(const MACHINE_EXCEPTION_FRAME *Frame, UINT32 FaultAddress);

// How a fault ends the boot, for the fault handlers and the port alike, in one place: when a
// run is under way, what it left (and, for a page fault, the access that ended it, with the
// EIP that made it, 0 for none: an access the guard denied before the Foundation made it, or a
// call into ring 3 that could not be made), then the fault's record, the last of the boot.
// Address may be SIZE_4GB, past the 32-bit space.
[[noreturn]] VOID MachineEndWithPageFault(UINT64 Address, UINT32 ErrorCode, UINT32 Eip);
// The same for a call into or from ring 3 that could not be made, naming the bound it reached.
[[noreturn]] VOID MachineEndWithRing3Fault(const MACHINE_RING3_FAULT *Fault);
[[noreturn]] VOID MachineEndWithException(UINT32 Vector, UINT32 ErrorCode, UINT32 Eip, UINT32 Cr2);
[[noreturn]] VOID MachineEndWithDoubleFault(UINT32 Eip, UINT32 Esp, UINT32 Cr2);
