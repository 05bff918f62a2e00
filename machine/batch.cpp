// Many inputs in one QEMU process: the cursor that survives the warm reset between them, the
// memory cleared at each input's first boot, the reset at each one's end.
#include "machine/batch.h"

#include "foundation/foundation.h"
#include "machine/cpu.h"
#include "machine/debug_console.h"
#include "machine/memory_layout.h"

namespace {

// In the reset marker's page, past the marker: RAM keeps it over a warm reset and a cold start
// of QEMU leaves it zero, so a process's first boot finds none.
struct MACHINE_BATCH_CURSOR {
  UINT32 Signature;
  UINT32 Check;
  UINT32 Index;      // the input running, or next to run
  UINT32 Count;
  UINT32 Started;    // its first boot has begun
  UINT32 FramesTop;  // above every frame a boot handed out since an input's first boot cleared them
};
constexpr UINT32 MACHINE_BATCH_CURSOR_ADDRESS = MACHINE_RESET_MARKER + 0x800;

MACHINE_BATCH_CURSOR *Cursor() { return reinterpret_cast<MACHINE_BATCH_CURSOR *>(MACHINE_BATCH_CURSOR_ADDRESS); }

BOOLEAN CursorIsSet(const MACHINE_BATCH_CURSOR *Batch) {
  return Batch->Signature == MACHINE_BATCH_SIGNATURE && Batch->Check == ~MACHINE_BATCH_SIGNATURE;
}

// Zeroes [Start, End) with the Foundation's fill, eight words a turn: under TCG a rep stosl
// costs a pass through the emulator's loop for every word, and an input after a large capsule
// clears hundreds of MiB.
VOID ClearPhysical(UINT32 Start, UINT32 End) {
  if (End <= Start) return;
  PeiFoundationFillBytes(reinterpret_cast<VOID *>(Start), End - Start, 0);
}

// What an input before this one may have left where this one could read it: the frames handed
// out (pages placed and allocated, page tables) and the harness's memory a PEIM reaches (the
// HOB list, the PEIMs' stack) or a service runs on. Paging is off: addresses are physical.
VOID ClearWhatInputsLeft(UINT32 FramesTop) {
  constexpr UINT32 HarnessEnd = MACHINE_HARNESS_BASE + MACHINE_HARNESS_SIZE;
  if (FramesTop > MACHINE_HARNESS_BASE) {
    ClearPhysical(MACHINE_FRAMES_BASE, MACHINE_HARNESS_BASE);
    ClearPhysical(HarnessEnd, FramesTop);
  } else {
    ClearPhysical(MACHINE_FRAMES_BASE, FramesTop);
  }
  ClearPhysical(MACHINE_HOB_LIST, MACHINE_HOB_LIST + MACHINE_HOB_LIST_SIZE);
  ClearPhysical(MACHINE_PEIM_STACK, MACHINE_PEIM_STACK + MACHINE_PEIM_STACK_SIZE);
  ClearPhysical(MACHINE_SERVICE_STACK, MACHINE_SERVICE_STACK + MACHINE_SERVICE_STACK_SIZE);
  ClearPhysical(MACHINE_TRAP_STACK, MACHINE_TRAP_STACK + MACHINE_TRAP_STACK_SIZE);
}

// Which input this boot runs: the first of the process, the one whose own warm reset this
// boot follows, or the one after an input that ended (by its word, or by a reset it did not
// ask for).
UINT32 ChooseInput(MACHINE_BATCH_CURSOR *Batch, const MACHINE_BATCH_HEADER &Header, BOOLEAN WarmBoot, BOOLEAN *First) {
  *First = TRUE;
  if (!CursorIsSet(Batch)) {
    *Batch = {MACHINE_BATCH_SIGNATURE, ~MACHINE_BATCH_SIGNATURE, Header.First, Header.Count, 0, MACHINE_FRAMES_BASE};
    return Batch->Index;
  }
  if (Batch->Started && WarmBoot) {
    *First = FALSE;
    return Batch->Index;
  }
  if (Batch->Started) Batch->Index++;
  return Batch->Index;
}

[[noreturn]] VOID ResetToNext() {
  constexpr UINT16 RESET_CONTROL_PORT = 0xCF9;
  constexpr UINT8 RESET_CPU_AND_SYSTEM = 0x06;
  IoWrite8(RESET_CONTROL_PORT, RESET_CPU_AND_SYSTEM);
  HaltForever();
}

// The cursor's page is not mapped while a boot runs: paging goes off first (the harness's code
// and stacks are identity-mapped, so execution goes on where it is).
VOID PagingOff() {
  constexpr UINT32 CR0_PG = 0x80000000;
  UINT32 Cr0 = ReadCr0();
  if ((Cr0 & CR0_PG) == 0) return;
  Cr0 &= ~CR0_PG;
  __asm__ volatile("movl %0, %%cr0" : : "r"(Cr0) : "memory");
}

}  // namespace

BOOLEAN MachineBatchOpen(volatile FW_CFG_DMA_ACCESS *Dma, BOOLEAN WarmBoot, UINT32 *Select, UINT32 *Size) {
  UINT16 File = 0;
  UINT32 FileSize = 0;
  if (!FwCfgFindFile(Dma, MACHINE_BATCH_NAME, &File, &FileSize)) return FALSE;
  MACHINE_BATCH_HEADER Header = {};
  if (FileSize < sizeof(Header) || !FwCfgRead(Dma, File, reinterpret_cast<UINT32>(&Header), sizeof(Header)) ||
      Header.Signature != MACHINE_BATCH_SIGNATURE || Header.Version != MACHINE_PROTOCOL_VERSION ||
      Header.Count > (FileSize - sizeof(Header)) / sizeof(MACHINE_BATCH_ITEM) || Header.First >= Header.Count) {
    MachineRefuse(MachineRefusedBadHeader, 0);
  }
  MACHINE_BATCH_CURSOR *Batch = Cursor();
  BOOLEAN First = TRUE;
  UINT32 Index = ChooseInput(Batch, Header, WarmBoot, &First);
  // Past the last input: nothing is left to run (a reset after the last one).
  if (Index >= Header.Count) MachineExit(MACHINE_EXIT_FINISHED);
  UINT32 ItemsEnd = sizeof(Header) + Header.Count * sizeof(MACHINE_BATCH_ITEM);
  MACHINE_BATCH_ITEM Item = {};
  if (!FwCfgSkip(Dma, FW_CFG_CONTINUE, Index * sizeof(Item)) ||
      !FwCfgRead(Dma, FW_CFG_CONTINUE, reinterpret_cast<UINT32>(&Item), sizeof(Item))) {
    MachineRefuse(MachineRefusedFwCfgError, sizeof(Header) + Index * sizeof(Item));
  }
  UINT32 ItemEnd = sizeof(Header) + (Index + 1) * sizeof(Item);
  if (Item.Offset < ItemsEnd || Item.Size > FileSize || Item.Offset > FileSize - Item.Size) {
    MachineRefuse(MachineRefusedBadHeader, 0);
  }
  if (!FwCfgSkip(Dma, FW_CFG_CONTINUE, Item.Offset - ItemEnd)) MachineRefuse(MachineRefusedFwCfgError, ItemEnd);
  if (First) {
    // What lies above the top was cleared before, or never handed out: the next input needs
    // only what this one will hand out cleared.
    ClearWhatInputsLeft(Batch->FramesTop);
    Batch->FramesTop = MACHINE_FRAMES_BASE;
    MACHINE_BATCH_INPUT_EVENT Record = {Index};
    MachineWriteEvent(MACHINE_EVENT_BATCH_INPUT, &Record, sizeof(Record));
  }
  Batch->Started = 1;
  *Select = FW_CFG_CONTINUE;
  *Size = Item.Size;
  return TRUE;
}

VOID MachineBatchNoteFrames(UINT32 FramesTop) {
  MACHINE_BATCH_CURSOR *Batch = Cursor();
  if (!CursorIsSet(Batch)) return;
  if (FramesTop > Batch->FramesTop) Batch->FramesTop = FramesTop;
}

VOID MachineBatchEnd(UINT32 Code) {
  PagingOff();
  MACHINE_BATCH_CURSOR *Batch = Cursor();
  if (!CursorIsSet(Batch) || !Batch->Started) return;
  MACHINE_BATCH_END_EVENT Record = {Batch->Index, Code};
  MachineWriteEvent(MACHINE_EVENT_BATCH_END, &Record, sizeof(Record));
  UINT32 Top = MachineFramesTop();
  if (Top > Batch->FramesTop) Batch->FramesTop = Top;
  Batch->Started = 0;
  Batch->Index++;
  if (Batch->Index >= Batch->Count) return;
  ResetToNext();
}

VOID MachineTripleFault() {
  struct __attribute__((packed)) {
    UINT16 Limit;
    UINT32 Base;
  } Empty = {0, 0};
  __asm__ volatile("lidt %0; int3" : : "m"(Empty) : "memory");
  HaltForever();
}
