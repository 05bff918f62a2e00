// The page map of the emulated-PC test firmware (a test harness, not product). PAE paging from
// the Intel SDM (vol. 3A, 4.4): CR3 holds the page-directory-pointer table, four 64-bit
// entries, one for each GiB (address bits 31:30), each naming a page directory of 512 64-bit
// entries (bits 29:21), each of those a page table of 512 (bits 20:12). A pointer-table entry
// has its present bit and the directory's frame and nothing else (its other bits are reserved).
// A directory or table entry: bit 0 present, bit 1 writable, bit 2 user (ring 3 may use the
// page), the frame in bits 51:12 (below 4 GiB here, so in the low word), bit 63 execute-disable
// (with EFER.NXE set, no instruction is fetched from the page). What a page allows is what
// both its entries allow.
// The pointer table, the directories and the harness's own tables lie in the harness's
// identity-mapped memory; every other table in a frame, written directly while paging is off
// and through the table window once it is on.
#include "machine/paging.h"

#include "machine/cpu.h"
#include "machine/memory_layout.h"

namespace {

constexpr UINT64 PAGE_PRESENT = 0x1;
constexpr UINT64 PAGE_WRITABLE = 0x2;
constexpr UINT64 PAGE_USER = 0x4;
constexpr UINT64 PAGE_NO_EXECUTE = 1ull << 63;
constexpr UINT32 PAGE_FRAME_MASK = 0xFFFFF000;
constexpr UINT32 ENTRIES_PER_TABLE = 512;
constexpr UINT32 TABLE_SPAN_SHIFT = 21;      // a page table maps 2 MiB
constexpr UINT32 DIRECTORY_SPAN_SHIFT = 30;  // a page directory 1 GiB
constexpr UINT32 CR0_PG = 0x80000000;

static_assert(ENTRIES_PER_TABLE * sizeof(UINT64) == EFI_PAGE_SIZE);
static_assert(MACHINE_HARNESS_TABLE_COUNT << TABLE_SPAN_SHIFT == MACHINE_HARNESS_SIZE);

UINT32 FrameOf(UINT64 Entry) { return static_cast<UINT32>(Entry) & PAGE_FRAME_MASK; }

UINT32 TableIndex(UINT32 Page) { return (Page >> 12) % ENTRIES_PER_TABLE; }

// The directory entry for Page's 2 MiB.
UINT64 *DirectoryEntry(UINT32 Page) {
  UINT64 *Directory =
      reinterpret_cast<UINT64 *>(MACHINE_PAGE_DIRECTORIES + (Page >> DIRECTORY_SPAN_SHIFT) * EFI_PAGE_SIZE);
  return &Directory[(Page >> TABLE_SPAN_SHIFT) % ENTRIES_PER_TABLE];
}

VOID ClearPage(UINT64 *Entry) {
  for (UINT32 Index = 0; Index < ENTRIES_PER_TABLE; Index++) Entry[Index] = 0;
}

BOOLEAN IsHarnessTable(UINT32 Frame) {
  return Frame >= MACHINE_HARNESS_TABLES && Frame - MACHINE_HARNESS_TABLES < MACHINE_HARNESS_TABLE_COUNT * EFI_PAGE_SIZE;
}

// The table at the physical address Frame, as this code can reach it now. A later call may
// point the window elsewhere, so a pointer is used before the next call.
UINT64 *Table(UINT32 Frame) {
  if (IsHarnessTable(Frame) || (ReadCr0() & CR0_PG) == 0) return reinterpret_cast<UINT64 *>(Frame);
  UINT64 *Window = &reinterpret_cast<UINT64 *>(FrameOf(*DirectoryEntry(MACHINE_TABLE_WINDOW)))[TableIndex(MACHINE_TABLE_WINDOW)];
  if (FrameOf(*Window) != Frame || (*Window & PAGE_PRESENT) == 0) {
    *Window = Frame | PAGE_NO_EXECUTE | PAGE_WRITABLE | PAGE_PRESENT;
    InvalidatePage(MACHINE_TABLE_WINDOW);
  }
  return reinterpret_cast<UINT64 *>(MACHINE_TABLE_WINDOW);
}

// The page's table entry, or nullptr when it has no table.
UINT64 *TableEntry(UINT32 Page) {
  UINT64 Entry = *DirectoryEntry(Page);
  if ((Entry & PAGE_PRESENT) == 0) return nullptr;
  return &Table(FrameOf(Entry))[TableIndex(Page)];
}

// A table entry for Frame mapped with Access (MACHINE_PAGE_*).
UINT64 TableEntryFor(UINT32 Frame, UINT32 Access) {
  UINT64 Entry = (Frame & PAGE_FRAME_MASK) | (Access & (PAGE_WRITABLE | PAGE_USER)) | PAGE_PRESENT;
  return (Access & MACHINE_PAGE_EXECUTABLE) != 0 ? Entry : Entry | PAGE_NO_EXECUTE;
}

}  // namespace

// Every directory is in the pointer table and the harness's tables in their directory from the
// start, so that the harness's pages, the window's among them, never need a table from a frame
// (and the pointer table, which the processor reads only when CR3 is loaded, never changes).
VOID MachineStartPageMap(MACHINE_PAGE_MAP *Map, UINT32 FrameLimit) {
  UINT64 *Pointers = reinterpret_cast<UINT64 *>(MACHINE_PAGE_DIRECTORY_POINTERS);
  ClearPage(Pointers);
  for (UINT32 Index = 0; Index < MACHINE_PAGE_DIRECTORY_COUNT; Index++) {
    UINT32 Directory = MACHINE_PAGE_DIRECTORIES + Index * EFI_PAGE_SIZE;
    ClearPage(reinterpret_cast<UINT64 *>(Directory));
    Pointers[Index] = Directory | PAGE_PRESENT;
  }
  for (UINT32 Index = 0; Index < MACHINE_HARNESS_TABLE_COUNT; Index++) {
    UINT32 HarnessTable = MACHINE_HARNESS_TABLES + Index * EFI_PAGE_SIZE;
    ClearPage(reinterpret_cast<UINT64 *>(HarnessTable));
    *DirectoryEntry(MACHINE_HARNESS_BASE + (Index << TABLE_SPAN_SHIFT)) =
        HarnessTable | PAGE_USER | PAGE_WRITABLE | PAGE_PRESENT;
  }
  Map->TablesUsed = MACHINE_HARNESS_TABLE_COUNT;
  Map->NextFrame = MACHINE_FRAMES_BASE;
  Map->FrameLimit = FrameLimit;
  Map->PagesPlaced = 0;
}

BOOLEAN MachinePageMapped(UINT32 Page) { return MachinePageAllows(Page, 0); }

BOOLEAN MachinePageAllows(UINT32 Page, UINT32 Access) {
  const UINT64 *Entry = TableEntry(Page);
  if (Entry == nullptr) return FALSE;
  UINT64 Wanted = (Access & (PAGE_WRITABLE | PAGE_USER)) | PAGE_PRESENT;
  if ((*Entry & Wanted) != Wanted) return FALSE;
  return (Access & MACHINE_PAGE_EXECUTABLE) == 0 || (*Entry & PAGE_NO_EXECUTE) == 0;
}

// Directory entries allow everything: what a page allows is its table entry's say.
MACHINE_REFUSAL MachineMapPage(MACHINE_PAGE_MAP *Map, UINT32 Page, UINT32 Frame, UINT32 Access) {
  UINT64 *Directory = DirectoryEntry(Page);
  if ((*Directory & PAGE_PRESENT) == 0) {
    UINT32 NewTable = MachineTakeFrame(Map);
    if (NewTable == 0) return MachineRefusedOutOfPageTables;
    Map->TablesUsed++;
    ClearPage(Table(NewTable));
    *Directory = NewTable | PAGE_USER | PAGE_WRITABLE | PAGE_PRESENT;
  }
  UINT64 *Entry = &Table(FrameOf(*Directory))[TableIndex(Page)];
  if ((*Entry & PAGE_PRESENT) != 0) return MachineRefusedPagePlacedTwice;
  *Entry = TableEntryFor(Frame, Access);
  return MachineNotRefused;
}

VOID MachineSealPage(UINT32 Page) {
  UINT64 *Entry = TableEntry(Page);
  if (Entry == nullptr) return;
  *Entry &= ~PAGE_WRITABLE;
  InvalidatePage(Page);
}

VOID MachineOpenPage(UINT32 Page) {
  UINT64 *Entry = TableEntry(Page);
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

// A frame for each page, and one for each 2 MiB region the pages reach that has no table yet.
UINT32 MachineFramesToMap(UINT32 Page, UINT32 Pages) {
  if (Pages == 0) return 0;
  UINT32 Frames = Pages;
  UINT32 Last = Page + (Pages - 1) * EFI_PAGE_SIZE;
  for (UINT32 Region = Page >> TABLE_SPAN_SHIFT;; Region++) {
    if ((*DirectoryEntry(Region << TABLE_SPAN_SHIFT) & PAGE_PRESENT) == 0) Frames++;
    if (Region == Last >> TABLE_SPAN_SHIFT) return Frames;
  }
}
