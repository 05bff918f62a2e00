// The operating system's half of an update (a test harness, not product): what an operating
// system and the firmware's runtime variable service do before the reset that starts a flash
// update. The capsule comes through fw_cfg a page at a time, bounced through a page of the
// harness's own (fw_cfg's DMA writes physical memory, and the placed pages lie in frames of
// their own); the variable goes into the store's unit through the store writer, one byte
// program at a time in the chip's Intel/Sharp command set.
#include "machine/os_half.h"

#include "flash/firmware_volume_reader.h"
#include "flash/variable_store_writer.h"
#include "foundation/foundation.h"
#include "machine/cpu.h"
#include "machine/debug_console.h"
#include "machine/memory_layout.h"
#include "records/guid.h"

namespace {

constexpr UINT32 ENTRY_LIMIT =
    sizeof(MACHINE_INPUT_OS_HALF_BODY) + MACHINE_OS_HALF_NAME_LIMIT * sizeof(CHAR16) + MACHINE_OS_HALF_VALUE_LIMIT;
constexpr UINT32 DESCRIPTOR_SIZE = 16;  // Length, then the data block or the continuation pointer

// The chip's commands, written to any address of the unit (here the byte programmed).
constexpr UINT8 CHIP_PROGRAM = 0x40;
constexpr UINT8 CHIP_CLEAR_STATUS = 0x50;
constexpr UINT8 CHIP_READ_ARRAY = 0xFF;
// A program takes tens of microseconds under QEMU; a chip that never turns ready is no chip.
constexpr UINT32 READY_POLLS = 1000000;

struct OS_HALF_STATE {
  UINT32 Requested;
  UINT32 Programs;
  UINT32 StoreAddress;  // where the store itself begins, after its volume's header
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

[[noreturn]] VOID ResetThroughCf9() {
  constexpr UINT16 RESET_CONTROL_PORT = 0xCF9;
  constexpr UINT8 RESET_CPU_AND_SYSTEM = 0x06;
  IoWrite8(RESET_CONTROL_PORT, RESET_CPU_AND_SYSTEM);
  HaltForever();
}

// The boot ends here when the input asked for a cut after as many programs as were made.
VOID CutIfDue(const OS_HALF_STATE *Half) {
  if (Half->Programs != Half->Body.CutAfter) return;
  MACHINE_CUT_EVENT Record = {Half->Programs, Half->Body.CutBy};
  MachineWriteEvent(MACHINE_EVENT_CUT, &Record, sizeof(Record));
  if (Half->Body.CutBy == MACHINE_CUT_WARM_RESET) ResetThroughCf9();
  MachineExit(MACHINE_EXIT_CUT);
}

// One byte program: the command, the byte, the status polled until ready, the status cleared
// and the chip back in read mode, so that the writer reads the store as it now is.
UINT8 ProgramByte(VOID *Context, UINT32 Offset, UINT8 Value) {
  OS_HALF_STATE *Half = static_cast<OS_HALF_STATE *>(Context);
  CutIfDue(Half);
  volatile UINT8 *Byte = reinterpret_cast<volatile UINT8 *>(Half->StoreAddress + Offset);
  *Byte = CHIP_PROGRAM;
  *Byte = Value;
  UINT8 Status = *Byte;
  for (UINT32 Poll = 0; (Status & FLASH_STATUS_READY) == 0 && Poll < READY_POLLS; Poll++) Status = *Byte;
  *Byte = CHIP_CLEAR_STATUS;
  *Byte = CHIP_READ_ARRAY;
  Half->Programs++;
  return Status;
}

VOID WriteDescriptor(UINT32 Array, UINT32 Slot, UINT64 Length, UINT64 Address) {
  volatile UINT64 *Entry = reinterpret_cast<volatile UINT64 *>(Array + Slot * DESCRIPTOR_SIZE);
  Entry[0] = Length;
  Entry[1] = Address;
}

VOID CopyBytes(UINT32 To, const UINT8 *From, UINT32 Length) { PeiFoundationMoveBytes(reinterpret_cast<UINT8 *>(To), From, Length); }

}  // namespace

VOID MachineOsHalfClear() { State()->Requested = FALSE; }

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
  Half->Requested = TRUE;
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
  FLASH_VIEW Unit = {reinterpret_cast<const UINT8 *>(Body.StoreBase), Body.StoreSize, 0};
  FIRMWARE_VOLUME Volume;
  VARIABLE_STORE Store;
  if (ReadFirmwareVolume(Unit, 0, &Volume).Problem != FlashOk ||
      !FlashGuidEqual(Volume.FileSystemGuid, &EFI_SYSTEM_NV_DATA_FV_GUID) ||
      ReadVolumeVariableStore(&Volume, &Store).Problem != FlashOk) {
    MachineRefuse(MachineRefusedNoStore, Body.StoreBase);
  }
  Half->StoreAddress = Body.StoreBase + Store.Bytes.Origin;  // the port's offsets are the store's
  VARIABLE_WRITE_PORT Port = {Half, ProgramByte};
  const UINT8 *Value = Half->Entry + sizeof(Body) + Body.NameLength * sizeof(CHAR16);
  VARIABLE_WRITE_RESULT Result =
      WriteVariable(&Store, &Port, Half->Name, &Body.Vendor, Body.Attributes, Value, Body.ValueSize);
  MACHINE_STORE_WRITE_EVENT Record = {Result.Status, Result.Offset, Result.ChipStatus, Result.Programs};
  MachineWriteEvent(MACHINE_EVENT_STORE_WRITE, &Record, sizeof(Record));
  CutIfDue(Half);
}
