// The page map of the emulated-PC test firmware (a test harness, not product). Entry formats
// of 32-bit paging from the Intel and AMD manuals: bit 0 present, bit 1 writable, the frame
// in bits 31:12; the directory entry for an address is bits 31:22, the table entry bits 21:12.
#include "machine/paging.h"

#include "machine/memory_layout.h"

namespace {

constexpr UINT32 PAGE_PRESENT = 0x1;
constexpr UINT32 PAGE_WRITABLE = 0x2;
constexpr UINT32 PAGE_FRAME_MASK = 0xFFFFF000;
constexpr UINT32 ENTRIES_PER_TABLE = 1024;

UINT32 *Directory() { return reinterpret_cast<UINT32 *>(MACHINE_PAGE_DIRECTORY); }

UINT32 *Table(UINT32 DirectoryEntry) { return reinterpret_cast<UINT32 *>(DirectoryEntry & PAGE_FRAME_MASK); }

VOID ClearPage(UINT32 Address) {
  UINT32 *Entry = reinterpret_cast<UINT32 *>(Address);
  for (UINT32 Index = 0; Index < ENTRIES_PER_TABLE; Index++) Entry[Index] = 0;
}

}  // namespace

VOID MachineStartPageMap(MACHINE_PAGE_MAP *Map, UINT32 FrameLimit) {
  ClearPage(MACHINE_PAGE_DIRECTORY);
  Map->TablesUsed = 0;
  Map->NextFrame = MACHINE_FRAMES_BASE;
  Map->FrameLimit = FrameLimit;
  Map->PagesPlaced = 0;
}

BOOLEAN MachinePageMapped(UINT32 Page) {
  UINT32 DirectoryEntry = Directory()[Page >> 22];
  if ((DirectoryEntry & PAGE_PRESENT) == 0) return FALSE;
  return (Table(DirectoryEntry)[(Page >> 12) % ENTRIES_PER_TABLE] & PAGE_PRESENT) != 0;
}

// Directory entries are writable: whether a page may be written is its table entry's say.
MACHINE_REFUSAL MachineMapPage(MACHINE_PAGE_MAP *Map, UINT32 Page, UINT32 Frame, BOOLEAN Writable) {
  UINT32 *DirectoryEntry = &Directory()[Page >> 22];
  if ((*DirectoryEntry & PAGE_PRESENT) == 0) {
    if (Map->TablesUsed == MACHINE_PAGE_TABLE_COUNT) return MachineRefusedOutOfPageTables;
    UINT32 NewTable = MACHINE_PAGE_TABLES + Map->TablesUsed * EFI_PAGE_SIZE;
    Map->TablesUsed++;
    ClearPage(NewTable);
    *DirectoryEntry = NewTable | PAGE_WRITABLE | PAGE_PRESENT;
  }
  UINT32 *TableEntry = &Table(*DirectoryEntry)[(Page >> 12) % ENTRIES_PER_TABLE];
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
