// The emulated PC's port of the PEI Foundation (foundation/) in its test firmware (a test
// harness, not product): pages handed out top down and mapped as they go, the guard from the
// page tables, every record to the debug console as it happens, and each entry the
// Foundation's dispatcher asks for called in place. It installs the PPIs the input asks for,
// with the scenario layer's stand-ins built in beside it, and serves variables from the flash
// image's store.
#pragma once

#include "machine/descriptors.h"
#include "machine/machine_protocol.h"
#include "machine/paging.h"
#include "scenario/stand_ins.h"

// Forgets any earlier boot's state (RAM survives a reset): first thing at every boot.
VOID MachineFoundationClear();

// Taking the input's entries, before paging is on. Each refuses a bad entry itself.
VOID MachineFoundationRequest(const MACHINE_INPUT_FOUNDATION_BODY &Body);
UINT32 MachineFoundationFlags();
VOID MachineFoundationFail(const MACHINE_INPUT_FAIL_BODY &Body, UINT32 Where);
VOID MachineFoundationHob(const MACHINE_INPUT_HOB_BODY &Body, UINT32 Where);
// The scenario layer's stand-ins, and the variable that makes a warm boot a flash update.
VOID MachineFoundationStandIns(const SCENARIO_STAND_INS &StandIns, UINT32 Where);
VOID MachineFoundationBootVariable(const EFI_GUID &Vendor, const CHAR16 *Name, UINT32 Length, UINT32 Where);
BOOLEAN MachineFoundationRequested();

// Once the guard is on: dispatches the PEIM and reports what it did. Pages it is handed
// come from Map's frames. WarmBoot: this boot found the warm-reset marker; PagesKept: the
// pages it mapped again as RAM kept them.
VOID MachineFoundationRun(MACHINE_PAGE_MAP *Map, UINT32 FlashBase, BOOLEAN WarmBoot, UINT32 PagesKept);

// For the fault handlers, before they report the fault: when a run is under way, what it left
// and, for a page fault, the access that ended it (CR2, and the EIP that made it, 0 for none:
// an access the guard denied before the Foundation made it).
VOID MachineFoundationReportFault(BOOLEAN PageFault, UINT64 Address, UINT32 Eip);

// For the fault handler first: a service's call from ring 3, or the return of a PEIM's entry
// or notification, is taken up and does not return; FALSE for any other fault.
BOOLEAN MachineFoundationTrap(const MACHINE_EXCEPTION_FRAME *Frame, UINT32 FaultAddress);
