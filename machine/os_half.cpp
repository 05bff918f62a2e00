// The operating system's half of an update (a test harness, not product): what an operating
// system and the firmware's runtime variable service do before the reset that starts a flash
// update. The capsule comes through fw_cfg a page at a time, bounced through a page of the
// harness's own (fw_cfg's DMA writes physical memory, and the placed pages lie in frames of
// their own); the variable goes into the store's unit through the store writer, one byte
// program at a time in the chip's Intel/Sharp command set.
#include "machine/os_half.h"

#include "flash/firmware_volume_reader.h"
#include "flash/variable_unit_writer.h"
#include "foundation/foundation.h"
#include "machine/debug_console.h"
#include "machine/memory_layout.h"
#include "machine/paging.h"
#include "machine/reset_marker.h"
#include "records/guid.h"

namespace {

constexpr UINT32 ENTRY_LIMIT =
    sizeof(MACHINE_INPUT_OS_HALF_BODY) + MACHINE_OS_HALF_NAME_LIMIT * sizeof(CHAR16) + MACHINE_OS_HALF_VALUE_LIMIT;
constexpr UINT32 DESCRIPTOR_SIZE = 16;  // Length, then the data block or the continuation pointer

// The chip's commands, written to any address of the unit (here the byte programmed).
constexpr UINT8 CHIP_PROGRAM = 0x40;
constexpr UINT8 CHIP_BLOCK_ERASE = 0x20;
constexpr UINT8 CHIP_CONFIRM = 0xD0;
constexpr UINT32 CHIP_BLOCK_SIZE = 0x1000;
constexpr UINT8 CHIP_CLEAR_STATUS = 0x50;
constexpr UINT8 CHIP_READ_ARRAY = 0xFF;
// A program takes tens of microseconds under QEMU, an erase about a millisecond; a chip that
// never turns ready is no chip.
constexpr UINT32 READY_POLLS = 1000000;

struct OS_HALF_STATE {
  UINT32 Requested;
  UINT32 Given;  // this boot's input held the request
  UINT32 Programs;      // programs and erases, the operations a cut comes after
  UINT32 Cutting;       // the write or deletion now made is the one the input's cut counts
  UINT32 InDeletion;    // and it is the request's deletion
  union {
    MACHINE_INPUT_OS_HALF_BODY Body;
    UINT8 Entry[ENTRY_LIMIT];
  };
  CHAR16 Name[MACHINE_OS_HALF_NAME_LIMIT + 1];  // zero-ended
  alignas(EFI_PAGE_SIZE) UINT8 Bounce[EFI_PAGE_SIZE];
};
static_assert(sizeof(OS_HALF_STATE) <= MACHINE_OS_HALF_STATE_SIZE);
static_assert(offsetof(OS_HALF_STATE, Bounce) % EFI_PAGE_SIZE == 0);

OS_HALF_STATE *State() { return reinterpret_cast<OS_HALF_STATE *>(MACHINE_OS_HALF_STATE); }

UINT32 AddressOf(const VOID *Pointer) { return reinterpret_cast<UINT32>(Pointer); }

// The boot ends here when the input asked for a cut after as many programs as were made. A warm
// reset that cuts the deletion leaves a marker of its own: RAM is kept, and the boot after it
// runs the module on what RAM and the store hold, making no cut.
VOID CutIfDue(const OS_HALF_STATE *Half) {
  if (!Half->Cutting || Half->Programs != Half->Body.CutAfter) return;
  MACHINE_CUT_EVENT Record = {Half->Programs, Half->Body.CutBy};
  MachineWriteEvent(MACHINE_EVENT_CUT, &Record, sizeof(Record));
  if (Half->Body.CutBy != MACHINE_CUT_WARM_RESET) MachineExit(MACHINE_EXIT_CUT);
  if (Half->InDeletion) MachineLeaveResetMarker(MachineResetAfterCut);
  MachineResetThroughCf9();
}

// One command with its second byte: the status polled until ready, the status cleared and the
// chip back in read mode, so that the writer reads the store as it now is.
UINT8 ChipCommand(OS_HALF_STATE *Half, UINT32 Offset, UINT8 Command, UINT8 Value) {
  CutIfDue(Half);
  volatile UINT8 *Byte = reinterpret_cast<volatile UINT8 *>(Half->Body.StoreBase + Offset);
  *Byte = Command;
  *Byte = Value;
  UINT8 Status = *Byte;
  for (UINT32 Poll = 0; (Status & FLASH_STATUS_READY) == 0 && Poll < READY_POLLS; Poll++) Status = *Byte;
  *Byte = CHIP_CLEAR_STATUS;
  *Byte = CHIP_READ_ARRAY;
  Half->Programs++;
  return Status;
}

UINT8 ProgramByte(VOID *Context, UINT32 Offset, UINT8 Value) {
  return ChipCommand(static_cast<OS_HALF_STATE *>(Context), Offset, CHIP_PROGRAM, Value);
}

UINT8 EraseBlock(VOID *Context, UINT32 Offset) {
  return ChipCommand(static_cast<OS_HALF_STATE *>(Context), Offset, CHIP_BLOCK_ERASE, CHIP_CONFIRM);
}

VOID WriteDescriptor(UINT32 Array, UINT32 Slot, UINT64 Length, UINT64 Address) {
  volatile UINT64 *Entry = reinterpret_cast<volatile UINT64 *>(Array + Slot * DESCRIPTOR_SIZE);
  Entry[0] = Length;
  Entry[1] = Address;
}

VOID CopyBytes(UINT32 To, const UINT8 *From, UINT32 Length) { PeiFoundationMoveBytes(reinterpret_cast<UINT8 *>(To), From, Length); }

}  // namespace

VOID MachineOsHalfClear() {
  State()->Requested = FALSE;
  State()->Given = FALSE;
}

VOID MachineOsHalfCloseStore() { State()->Requested = FALSE; }

BOOLEAN MachineOsHalfEntryFits(UINT32 Length) { return Length >= sizeof(MACHINE_INPUT_OS_HALF_BODY) && Length <= ENTRY_LIMIT; }

UINT32 MachineOsHalfEntryBuffer() { return AddressOf(State()->Entry); }

VOID MachineOsHalfTake(UINT32 Length, UINT32 Where) {
  OS_HALF_STATE *Half = State();
  const MACHINE_INPUT_OS_HALF_BODY &Body = Half->Body;
  UINT32 NameBytes = Body.NameLength * sizeof(CHAR16);
  if (Half->Requested || Body.NameLength == 0 || Body.NameLength > MACHINE_OS_HALF_NAME_LIMIT ||
      Body.ValueSize > MACHINE_OS_HALF_VALUE_LIMIT || Length != sizeof(Body) + NameBytes + Body.ValueSize ||
      Body.EntriesPerArray == 0 || (Body.EntriesPerArray + 1) * DESCRIPTOR_SIZE > EFI_PAGE_SIZE ||
      Body.StoreSize == 0 || !LiesBelow4GB(Body.StoreBase, Body.StoreSize) ||
      (Body.CutBy != MACHINE_CUT_POWER && Body.CutBy != MACHINE_CUT_WARM_RESET)) {
    MachineRefuse(MachineRefusedBadEntry, Where);
  }
  const UINT8 *Name = Half->Entry + sizeof(Body);
  for (UINT32 Index = 0; Index < Body.NameLength; Index++) {
    Half->Name[Index] = static_cast<CHAR16>(Name[2 * Index] | Name[2 * Index + 1] << 8);
    if (Half->Name[Index] == 0) MachineRefuse(MachineRefusedBadEntry, Where);
  }
  Half->Name[Body.NameLength] = 0;
  Half->Programs = 0;
  Half->Cutting = FALSE;
  Half->InDeletion = FALSE;
  Half->Requested = TRUE;
  Half->Given = TRUE;
}

BOOLEAN MachineOsHalfRequested() { return State()->Requested; }

BOOLEAN MachineOsHalfStorePage(UINT32 Page) {
  const OS_HALF_STATE *Half = State();
  return Half->Requested && Page >= Half->Body.StoreBase && Page - Half->Body.StoreBase < Half->Body.StoreSize;
}

VOID MachineOsHalfStage(volatile FW_CFG_DMA_ACCESS *Dma) {
  OS_HALF_STATE *Half = State();
  const MACHINE_INPUT_OS_HALF_BODY &Body = Half->Body;
  UINT16 Select = 0;
  UINT32 Size = 0;
  if (!FwCfgFindFile(Dma, MACHINE_CAPSULE_NAME, &Select, &Size) || Size == 0) MachineRefuse(MachineRefusedNoCapsule, 0);
  BOOLEAN Scattered = (Body.Flags & MACHINE_OS_HALF_SCATTERED) != 0;
  MACHINE_STAGED_EVENT Record = {Body.ListAddress, Size, 0, 1};
  UINT32 Array = Body.ListAddress;
  UINT32 Slot = 0;
  for (UINT32 Offset = 0; Offset < Size; Offset += EFI_PAGE_SIZE) {
    UINT32 Length = Size - Offset < EFI_PAGE_SIZE ? Size - Offset : EFI_PAGE_SIZE;
    if (!FwCfgRead(Dma, Offset == 0 ? Select : FW_CFG_CONTINUE, AddressOf(Half->Bounce), Length)) {
      MachineRefuse(MachineRefusedFwCfgError, Offset);
    }
    UINT32 Block = Scattered ? Body.DataAddress + (Offset / EFI_PAGE_SIZE) * Body.DataStride : Body.DataAddress + Offset;
    CopyBytes(Block, Half->Bounce, Length);
    if (!Scattered) continue;
    // A full array ends in a continuation entry to the next one.
    if (Slot == Body.EntriesPerArray) {
      UINT32 Next = Body.ListAddress + Record.Arrays * Body.ArrayStride;
      WriteDescriptor(Array, Slot, 0, Next);
      Array = Next;
      Slot = 0;
      Record.Arrays++;
    }
    WriteDescriptor(Array, Slot++, Length, Block);
    Record.DataBlocks++;
  }
  if (!Scattered) {
    WriteDescriptor(Array, Slot++, Size, Body.DataAddress);
    Record.DataBlocks = 1;
  }
  WriteDescriptor(Array, Slot, 0, 0);
  MachineWriteEvent(MACHINE_EVENT_STAGED, &Record, sizeof(Record));
}

VOID MachineOsHalfWriteVariable() {
  OS_HALF_STATE *Half = State();
  const MACHINE_INPUT_OS_HALF_BODY &Body = Half->Body;
  VARIABLE_UNIT Unit = {{reinterpret_cast<const UINT8 *>(Body.StoreBase), Body.StoreSize, 0}, CHIP_BLOCK_SIZE};
  VARIABLE_STORE Store;
  UINT32 Region;
  if (Body.StoreSize % (2 * CHIP_BLOCK_SIZE) != 0 || ReadUnitStore(&Unit, &Store, &Region).Problem != FlashOk) {
    MachineRefuse(MachineRefusedNoStore, Body.StoreBase);
  }
  Half->Cutting = (Body.Flags & MACHINE_OS_HALF_CUT_DELETION) == 0;
  VARIABLE_UNIT_PORT Port = {Half, ProgramByte, EraseBlock};
  const UINT8 *Value = Half->Entry + sizeof(Body) + Body.NameLength * sizeof(CHAR16);
  VARIABLE_WRITE_RESULT Result =
      WriteUnitVariable(&Unit, &Port, Half->Name, &Body.Vendor, Body.Attributes, Value, Body.ValueSize);
  MACHINE_STORE_WRITE_EVENT Event = {Result.Status, Result.Offset, Result.ChipStatus, Result.Programs,
                                     Result.Erases, Result.Reclaimed};
  MachineWriteEvent(MACHINE_EVENT_STORE_WRITE, &Event, sizeof(Event));
  CutIfDue(Half);
}

VOID MachineOsHalfTakeRequestUp(BOOLEAN AfterCut) {
  OS_HALF_STATE *Half = State();
  const MACHINE_INPUT_OS_HALF_BODY &Body = Half->Body;
  if (!Half->Given || (Body.Flags & MACHINE_OS_HALF_TAKE_UP) == 0) return;
  VARIABLE_UNIT Unit = {{reinterpret_cast<const UINT8 *>(Body.StoreBase), Body.StoreSize, 0}, CHIP_BLOCK_SIZE};
  VARIABLE_STORE Store;
  UINT32 Region;
  STORED_VARIABLE Variable;
  if (ReadUnitStore(&Unit, &Store, &Region).Problem != FlashOk ||
      FindVariable(&Store, Half->Name, &Body.Vendor, &Variable).Problem != FlashOk) {
    return;  // an ordinary boot: no request to take up
  }
  for (UINT32 Offset = 0; Offset < Body.StoreSize; Offset += EFI_PAGE_SIZE) MachineOpenPage(Body.StoreBase + Offset);
  Half->Programs = 0;
  Half->InDeletion = TRUE;
  Half->Cutting = (Body.Flags & MACHINE_OS_HALF_CUT_DELETION) != 0 && !AfterCut;
  VARIABLE_UNIT_PORT Port = {Half, ProgramByte, EraseBlock};
  VARIABLE_WRITE_RESULT Result = DeleteUnitVariable(&Unit, &Port, Half->Name, &Body.Vendor);
  MACHINE_STORE_WRITE_EVENT Event = {Result.Status, Result.Offset, Result.ChipStatus, Result.Programs,
                                     Result.Erases, Result.Reclaimed};
  MachineWriteEvent(MACHINE_EVENT_REQUEST_DELETED, &Event, sizeof(Event));
  CutIfDue(Half);
}
