// The page map of the emulated-PC test firmware (a test harness, not product): PAE paging with
// the no-execute bit, the page-directory-pointer table, the four page directories and the
// harness's own two page tables in the harness's memory, every other page table and every
// scenario page in a RAM frame of its own. A page nothing mapped stays not present. Each page
// is the supervisor's unless it is mapped for PEIMs, which run at ring 3, and holds no code
// unless it is mapped executable: what a PEIM may write (its stack, the HOB list, placed and
// allocated pages) cannot be run, as in the host's confined run.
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

// How a page is mapped, any of these together.
inline constexpr UINT32 MACHINE_PAGE_READ_ONLY = 0x0;
inline constexpr UINT32 MACHINE_PAGE_WRITABLE = 0x2;
inline constexpr UINT32 MACHINE_PAGE_PEIM = 0x4;        // a PEIM at ring 3 may use it too
inline constexpr UINT32 MACHINE_PAGE_EXECUTABLE = 0x8;  // code may run from it (flash, a PEIM's copy)

BOOLEAN MachinePageMapped(UINT32 Page);
// Mapped with every bit of Access (MACHINE_PAGE_* above).
BOOLEAN MachinePageAllows(UINT32 Page, UINT32 Access);

// Maps Page to Frame (both page-aligned) with Access, or says why it cannot; a new table
// takes a frame.
MACHINE_REFUSAL MachineMapPage(MACHINE_PAGE_MAP *Map, UINT32 Page, UINT32 Frame, UINT32 Access);
// A mapped page made read-only, for the processor and the harness as for a PEIM (CR0.WP).
VOID MachineSealPage(UINT32 Page);
// A mapped page made writable again, once no PEIM runs.
VOID MachineOpenPage(UINT32 Page);

// The next free frame, or 0 when RAM is used up.
UINT32 MachineTakeFrame(MACHINE_PAGE_MAP *Map);
// The frames left, and how many of them mapping Pages pages from Page would take (a new
// page table's, one for each 2 MiB, included).
UINT32 MachineFramesLeft(const MACHINE_PAGE_MAP *Map);
UINT32 MachineFramesToMap(UINT32 Page, UINT32 Pages);
