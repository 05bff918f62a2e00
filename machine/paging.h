// The page map of the emulated-PC test firmware (a test harness, not product): 32-bit paging
// without PAE, one page directory and the harness's own page table in the harness's memory,
// every other page table and every scenario page in a RAM frame of its own. A page nothing mapped stays not present.
#pragma once

#include "machine/machine_protocol.h"

struct MACHINE_PAGE_MAP {
  UINT32 TablesUsed;
  UINT32 NextFrame;   // frames are handed out upwards from MACHINE_FRAMES_BASE,
  UINT32 FrameLimit;  // skipping the harness's own memory, up to the end of RAM
  UINT32 PagesPlaced;
};

// An empty map (the directory cleared) whose frames end at FrameLimit.
VOID MachineStartPageMap(MACHINE_PAGE_MAP *Map, UINT32 FrameLimit);

BOOLEAN MachinePageMapped(UINT32 Page);

// Maps Page to Frame (both page-aligned), or says why it cannot; a new table takes a frame.
MACHINE_REFUSAL MachineMapPage(MACHINE_PAGE_MAP *Map, UINT32 Page, UINT32 Frame, BOOLEAN Writable);

// The next free frame, or 0 when RAM is used up.
UINT32 MachineTakeFrame(MACHINE_PAGE_MAP *Map);
