// The page map of the emulated-PC test firmware (a test harness, not product). Entry formats
// of 32-bit paging from the Intel and AMD manuals: bit 0 present, bit 1 writable, the frame
// in bits 31:12; the directory entry for an address is bits 31:22, the table entry bits 21:12.
// The directory and the harness's own table lie in the harness's identity-mapped memory;
// every other table in a frame, written directly while paging is off and through the table
// window once it is on.
#include "machine/paging.h"

#include "machine/cpu.h"
#include "machine/memory_layout.h"

namespace {

constexpr UINT32 PAGE_PRESENT = 0x1;
constexpr UINT32 PAGE_WRITABLE = 0x2;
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

}  // namespace

// The harness's table is in the directory from the start, so that its pages, the window's
// among them, never need a table from a frame.
VOID MachineStartPageMap(MACHINE_PAGE_MAP *Map, UINT32 FrameLimit) {
  ClearPage(Directory());
  ClearPage(reinterpret_cast<UINT32 *>(MACHINE_HARNESS_TABLE));
  Directory()[MACHINE_HARNESS_BASE >> 22] = MACHINE_HARNESS_TABLE | PAGE_WRITABLE | PAGE_PRESENT;
  Map->TablesUsed = 1;
  Map->NextFrame = MACHINE_FRAMES_BASE;
  Map->FrameLimit = FrameLimit;
  Map->PagesPlaced = 0;
}

BOOLEAN MachinePageMapped(UINT32 Page) {
  UINT32 DirectoryEntry = Directory()[Page >> 22];
  if ((DirectoryEntry & PAGE_PRESENT) == 0) return FALSE;
  return (Table(DirectoryEntry & PAGE_FRAME_MASK)[TableIndex(Page)] & PAGE_PRESENT) != 0;
}

// Directory entries are writable: whether a page may be written is its table entry's say.
MACHINE_REFUSAL MachineMapPage(MACHINE_PAGE_MAP *Map, UINT32 Page, UINT32 Frame, BOOLEAN Writable) {
  UINT32 *DirectoryEntry = &Directory()[Page >> 22];
  if ((*DirectoryEntry & PAGE_PRESENT) == 0) {
    UINT32 NewTable = MachineTakeFrame(Map);
    if (NewTable == 0) return MachineRefusedOutOfPageTables;
    Map->TablesUsed++;
    ClearPage(Table(NewTable));
    *DirectoryEntry = NewTable | PAGE_WRITABLE | PAGE_PRESENT;
  }
  UINT32 *TableEntry = &Table(*DirectoryEntry & PAGE_FRAME_MASK)[TableIndex(Page)];
  if ((*TableEntry & PAGE_PRESENT) != 0) return MachineRefusedPagePlacedTwice;
  *TableEntry = (Frame & PAGE_FRAME_MASK) | (Writable ? PAGE_WRITABLE : 0) | PAGE_PRESENT;
  return MachineNotRefused;
}

UINT32 MachineTakeFrame(MACHINE_PAGE_MAP *Map) {
  if (Map->NextFrame == MACHINE_HARNESS_BASE) Map->NextFrame = MACHINE_HARNESS_BASE + MACHINE_HARNESS_SIZE;
  if (Map->NextFrame >= Map->FrameLimit) return 0;
  UINT32 Frame = Map->NextFrame;
  Map->NextFrame += EFI_PAGE_SIZE;
  return Frame;
}
