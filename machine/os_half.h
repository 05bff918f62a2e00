// The operating system's half of an update on the emulated PC's test firmware (a test harness,
// not product): on a first boot it stages the capsule file it reads through fw_cfg in the
// pages the input placed, contiguous or page by page, and writes the variable the input names
// into the store's pflash unit through the store writer. It knows no variable by name: the
// input gives the name, the vendor, the attributes and the value.
#pragma once

#include "machine/fw_cfg.h"
#include "machine/machine_protocol.h"

// Forgets any earlier boot's request (RAM survives a reset): first thing at every boot.
VOID MachineOsHalfClear();
// No flash page writable while PEIMs run; the request itself kept for after them.
VOID MachineOsHalfCloseStore();

// The entry's body (Length bytes) is read to MachineOsHalfEntryBuffer(), then taken: refused
// as a bad entry at Where when its lengths do not add up.
BOOLEAN MachineOsHalfEntryFits(UINT32 Length);
UINT32 MachineOsHalfEntryBuffer();
VOID MachineOsHalfTake(UINT32 Length, UINT32 Where);
BOOLEAN MachineOsHalfRequested();

// TRUE for a page of the store's unit while the operating system's half runs: the only time
// the flash is mapped writable.
BOOLEAN MachineOsHalfStorePage(UINT32 Page);

// With paging on: the capsule staged and its descriptor arrays written (MACHINE_EVENT_STAGED).
VOID MachineOsHalfStage(volatile FW_CFG_DMA_ACCESS *Dma);

// The variable written into the store's unit (MACHINE_EVENT_STORE_WRITE), the boot ended
// where the input asked for a cut (MACHINE_EVENT_CUT) unless the cut counts the deletion.
VOID MachineOsHalfWriteVariable();

// After the PEIMs of a warm boot, with the state's and the marker's pages mapped: when this
// boot's input asked for it and the store holds the variable (the boot was a flash update), the
// store's pages opened and the variable deleted (MACHINE_EVENT_REQUEST_DELETED), so that a
// later warm reset is an ordinary boot; with MACHINE_OS_HALF_CUT_DELETION, cut where the input
// asked, unless AfterCut (this boot follows the warm reset that made that cut).
VOID MachineOsHalfTakeRequestUp(BOOLEAN AfterCut);
