// The page map of the emulated-PC test firmware (a test harness, not product). Entry formats
// of 32-bit paging from the Intel and AMD manuals: bit 0 present, bit 1 writable, bit 2 user
// (ring 3 may use the page), the frame in bits 31:12; the directory entry for an address is bits 31:22, the table entry bits 21:12.
// The directory and the harness's own table lie in the harness's identity-mapped memory;
// every other table in a frame, written directly while paging is off and through the table
// window once it is on.
#include "machine/paging.h"

#include "machine/cpu.h"
#include "machine/memory_layout.h"

namespace {

constexpr UINT32 PAGE_PRESENT = 0x1;
constexpr UINT32 PAGE_WRITABLE = 0x2;
constexpr UINT32 PAGE_USER = 0x4;
constexpr UINT32 PAGE_ACCESS = PAGE_WRITABLE | PAGE_USER;
constexpr UINT32 PAGE_FRAME_MASK = 0xFFFFF000;
constexpr UINT32 ENTRIES_PER_TABLE = 1024;
constexpr UINT32 CR0_PG = 0x80000000;

UINT32 *Directory() { return reinterpret_cast<UINT32 *>(MACHINE_PAGE_DIRECTORY); }

UINT32 TableIndex(UINT32 Page) { return (Page >> 12) % ENTRIES_PER_TABLE; }

VOID ClearPage(UINT32 *Entry) {
  for (UINT32 Index = 0; Index < ENTRIES_PER_TABLE; Index++) Entry[Index] = 0;
}

// The table at the physical address Frame, as this code can reach it now. A later call may
// point the window elsewhere, so a pointer is used before the next call.
UINT32 *Table(UINT32 Frame) {
  if (Frame == MACHINE_HARNESS_TABLE || (ReadCr0() & CR0_PG) == 0) return reinterpret_cast<UINT32 *>(Frame);
  UINT32 *Window = &reinterpret_cast<UINT32 *>(MACHINE_HARNESS_TABLE)[TableIndex(MACHINE_TABLE_WINDOW)];
  if ((*Window & PAGE_FRAME_MASK) != Frame || (*Window & PAGE_PRESENT) == 0) {
    *Window = Frame | PAGE_WRITABLE | PAGE_PRESENT;
    InvalidatePage(MACHINE_TABLE_WINDOW);
  }
  return reinterpret_cast<UINT32 *>(MACHINE_TABLE_WINDOW);
}

// The page's table entry, or nullptr when it has no table.
UINT32 *TableEntry(UINT32 Page) {
  UINT32 DirectoryEntry = Directory()[Page >> 22];
  if ((DirectoryEntry & PAGE_PRESENT) == 0) return nullptr;
  return &Table(DirectoryEntry & PAGE_FRAME_MASK)[TableIndex(Page)];
}

}  // namespace

// The harness's table is in the directory from the start, so that its pages, the window's
// among them, never need a table from a frame.
VOID MachineStartPageMap(MACHINE_PAGE_MAP *Map, UINT32 FrameLimit) {
  ClearPage(Directory());
  ClearPage(reinterpret_cast<UINT32 *>(MACHINE_HARNESS_TABLE));
  Directory()[MACHINE_HARNESS_BASE >> 22] = MACHINE_HARNESS_TABLE | PAGE_ACCESS | PAGE_PRESENT;
  Map->TablesUsed = 1;
  Map->NextFrame = MACHINE_FRAMES_BASE;
  Map->FrameLimit = FrameLimit;
  Map->PagesPlaced = 0;
}

BOOLEAN MachinePageMapped(UINT32 Page) { return MachinePageAllows(Page, 0); }

BOOLEAN MachinePageAllows(UINT32 Page, UINT32 Access) {
  const UINT32 *Entry = TableEntry(Page);
  UINT32 Wanted = (Access & PAGE_ACCESS) | PAGE_PRESENT;
  return Entry != nullptr && (*Entry & Wanted) == Wanted;
}

// Directory entries allow everything: what a page allows is its table entry's say.
MACHINE_REFUSAL MachineMapPage(MACHINE_PAGE_MAP *Map, UINT32 Page, UINT32 Frame, UINT32 Access) {
  UINT32 *DirectoryEntry = &Directory()[Page >> 22];
  if ((*DirectoryEntry & PAGE_PRESENT) == 0) {
    UINT32 NewTable = MachineTakeFrame(Map);
    if (NewTable == 0) return MachineRefusedOutOfPageTables;
    Map->TablesUsed++;
    ClearPage(Table(NewTable));
    *DirectoryEntry = NewTable | PAGE_ACCESS | PAGE_PRESENT;
  }
  UINT32 *Entry = &Table(*DirectoryEntry & PAGE_FRAME_MASK)[TableIndex(Page)];
  if ((*Entry & PAGE_PRESENT) != 0) return MachineRefusedPagePlacedTwice;
  *Entry = (Frame & PAGE_FRAME_MASK) | (Access & PAGE_ACCESS) | PAGE_PRESENT;
  return MachineNotRefused;
}

VOID MachineSealPage(UINT32 Page) {
  UINT32 *Entry = TableEntry(Page);
  if (Entry == nullptr) return;
  *Entry &= ~PAGE_WRITABLE;
  InvalidatePage(Page);
}

VOID MachineOpenPage(UINT32 Page) {
  UINT32 *Entry = TableEntry(Page);
  if (Entry == nullptr) return;
  *Entry |= PAGE_WRITABLE;
  InvalidatePage(Page);
}

UINT32 MachineTakeFrame(MACHINE_PAGE_MAP *Map) {
  if (Map->NextFrame == MACHINE_HARNESS_BASE) Map->NextFrame = MACHINE_HARNESS_BASE + MACHINE_HARNESS_SIZE;
  if (Map->NextFrame >= Map->FrameLimit) return 0;
  UINT32 Frame = Map->NextFrame;
  Map->NextFrame += EFI_PAGE_SIZE;
  return Frame;
}

UINT32 MachineFramesLeft(const MACHINE_PAGE_MAP *Map) {
  if (Map->NextFrame >= Map->FrameLimit) return 0;
  UINT32 Bytes = Map->FrameLimit - Map->NextFrame;
  if (Map->NextFrame <= MACHINE_HARNESS_BASE && Map->FrameLimit > MACHINE_HARNESS_BASE) {
    UINT32 Above = Map->FrameLimit - MACHINE_HARNESS_BASE;
    Bytes -= Above < MACHINE_HARNESS_SIZE ? Above : MACHINE_HARNESS_SIZE;
  }
  return Bytes / EFI_PAGE_SIZE;
}

// A frame for each page, and one for each 4 MiB region the pages reach that has no table yet.
UINT32 MachineFramesToMap(UINT32 Page, UINT32 Pages) {
  if (Pages == 0) return 0;
  UINT32 Frames = Pages;
  UINT32 Last = Page + (Pages - 1) * EFI_PAGE_SIZE;
  for (UINT32 Region = Page >> 22;; Region++) {
    if ((Directory()[Region] & PAGE_PRESENT) == 0) Frames++;
    if (Region == Last >> 22) return Frames;
  }
}
