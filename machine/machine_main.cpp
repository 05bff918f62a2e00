// The emulated-PC test firmware (a test harness, not product): from the start-up code to the
// end of the run. It moves the descriptor tables into RAM, reads its input through fw_cfg,
// places every page the input gives in a RAM frame of its own, maps its own memory (the
// supervisor's but for the few pages a PEIM may use) and the flash (read-only), turns paging
// on as the guard, runs the input's probes and reports; PEIMs run at ring 3.
#include "foundation/foundation.h"
#include "machine/batch.h"
#include "machine/cpu.h"
#include "machine/debug_console.h"
#include "machine/descriptors.h"
#include "machine/foundation_port.h"
#include "machine/fw_cfg.h"
#include "machine/memory_layout.h"
#include "machine/os_half.h"
#include "machine/paging.h"
#include "machine/reset_marker.h"
#include "scenario/stand_ins.h"

extern "C" const UINT8 MachineBootBlockBase[];
extern "C" UINT32 MachineReadProbe(UINT32 Address);
extern "C" VOID MachineWriteProbe(UINT32 Address, UINT32 Value);
extern "C" VOID MachinePushProbe(UINT32 StackPointer);
extern "C" VOID MachineUd2Probe();
extern "C" const UINT8 MachineReadProbeAccess[];
extern "C" const UINT8 MachineWriteProbeAccess[];
extern "C" const UINT8 MachinePushProbeAccess[];
extern "C" const UINT8 MachineUd2ProbeAccess[];
extern "C" VOID MachineEnablePaging(UINT32 DirectoryPointers);

// The start-up code loads ESP from here before it calls MachineMain.
extern "C" const UINT32 MachineMainStackTop = MACHINE_MAIN_STACK + MACHINE_MAIN_STACK_SIZE;

namespace {

struct MACHINE_PROBE {
  UINT32 Type;
  MACHINE_INPUT_PROBE Probe;
};

// Everything the harness keeps while it runs, at MACHINE_STATE: no writable globals.
struct MACHINE_STATE_AREA {
  alignas(16) FW_CFG_DMA_ACCESS Dma;
  MACHINE_PAGE_MAP Map;
  UINT32 InputSelect;
  UINT32 InputSize;
  UINT32 InputOffset;
  UINT32 FlashBase;
  BOOLEAN WarmBoot;       // the boot found the warm-reset marker
  BOOLEAN SkipPageBytes;  // and the pages' bytes are still in RAM
  BOOLEAN HasStandIns;    // the input asks for the scenario layer's stand-ins
  SCENARIO_STAND_INS StandIns;
  UINT32 ProbeCount;
  MACHINE_PROBE Probes[MACHINE_PROBE_LIMIT];
  UINT8 ReadBuffer[MACHINE_READ_PROBE_LIMIT];
};
static_assert(sizeof(MACHINE_STATE_AREA) <= MACHINE_STATE_SIZE);

constexpr UINT32 FLASH_LOWEST_BASE = 0xFE000000;  // 32 MiB, the largest -bios image
constexpr UINT32 FLASH_ALIGNMENT = 0x10000;
constexpr UINT32 PAGES_BELOW_4GB = 0x100000;

MACHINE_STATE_AREA *State() { return reinterpret_cast<MACHINE_STATE_AREA *>(MACHINE_STATE); }

UINT32 AddressOf(const VOID *Pointer) { return reinterpret_cast<UINT32>(Pointer); }

VOID ReportStarted() {
  MACHINE_STARTED_EVENT Record = {MACHINE_INPUT_SIGNATURE, MACHINE_PROTOCOL_VERSION};
  MachineWriteEvent(MACHINE_EVENT_STARTED, &Record, sizeof(Record));
}

// Frames end where RAM ends, as QEMU reports it, and never above MACHINE_FRAMES_LIMIT.
UINT32 FrameLimit(UINT64 RamSize) {
  return RamSize > MACHINE_FRAMES_LIMIT ? MACHINE_FRAMES_LIMIT : static_cast<UINT32>(RamSize);
}

VOID OpenInput(MACHINE_STATE_AREA *Machine) {
  if (!FwCfgHasDma()) MachineRefuse(MachineRefusedNoFwCfg, 0);
  UINT64 RamSize = 0;
  if (!FwCfgRead(&Machine->Dma, FW_CFG_RAM_SIZE, AddressOf(&RamSize), sizeof(RamSize))) {
    MachineRefuse(MachineRefusedNoFwCfg, 0);
  }
  if (RamSize < MACHINE_MINIMUM_RAM) MachineRefuse(MachineRefusedSmallRam, static_cast<UINT32>(RamSize >> 20));
  MachineStartPageMap(&Machine->Map, FrameLimit(RamSize));
  UINT16 Select = 0;
  if (FwCfgFindFile(&Machine->Dma, MACHINE_INPUT_NAME, &Select, &Machine->InputSize)) {
    Machine->InputSelect = Select;
    return;
  }
  if (!MachineBatchOpen(&Machine->Dma, Machine->WarmBoot, &Machine->InputSelect, &Machine->InputSize)) {
    MachineRefuse(MachineRefusedNoInput, 0);
  }
}

// The next Length bytes of the input, to the physical address Buffer; a read past the end of
// the file is refused as a bad entry at Where.
VOID ReadInput(MACHINE_STATE_AREA *Machine, UINT32 Buffer, UINT32 Length, UINT32 Where) {
  if (Length > Machine->InputSize || Machine->InputOffset > Machine->InputSize - Length) {
    MachineRefuse(MachineRefusedBadEntry, Where);
  }
  UINT32 Select = Machine->InputOffset == 0 ? Machine->InputSelect : FW_CFG_CONTINUE;
  if (!FwCfgRead(&Machine->Dma, Select, Buffer, Length)) MachineRefuse(MachineRefusedFwCfgError, Machine->InputOffset);
  Machine->InputOffset += Length;
}

// The next Length bytes of the input, passed over.
VOID SkipInput(MACHINE_STATE_AREA *Machine, UINT32 Length, UINT32 Where) {
  if (Length > Machine->InputSize || Machine->InputOffset > Machine->InputSize - Length) {
    MachineRefuse(MachineRefusedBadEntry, Where);
  }
  if (!FwCfgSkip(&Machine->Dma, FW_CFG_CONTINUE, Length)) MachineRefuse(MachineRefusedFwCfgError, Machine->InputOffset);
  Machine->InputOffset += Length;
}

// A page given by the input: checked, given a frame and mapped writable; its frame.
UINT32 MapPlacedPage(MACHINE_STATE_AREA *Machine, UINT32 Page) {
  if (MachinePageInHarness(Page)) MachineRefuse(MachineRefusedHarnessPage, Page);
  if (MachinePageInFlash(Page, Machine->FlashBase)) MachineRefuse(MachineRefusedFlashPage, Page);
  UINT32 Frame = MachineTakeFrame(&Machine->Map);
  if (Frame == 0) MachineRefuse(MachineRefusedOutOfFrames, Page);
  MACHINE_REFUSAL Problem = MachineMapPage(&Machine->Map, Page, Frame, MACHINE_PAGE_PEIM | MACHINE_PAGE_WRITABLE);
  if (Problem != MachineNotRefused) MachineRefuse(Problem, Page);
  Machine->Map.PagesPlaced++;
  return Frame;
}

// A page given by the input, filled from the input (or, after a warm reset, left as RAM kept
// it: frames are handed out in the same order at every boot); its frame.
UINT32 PlacePage(MACHINE_STATE_AREA *Machine, UINT32 Page, UINT32 Where) {
  UINT32 Frame = MapPlacedPage(Machine, Page);
  if (Machine->SkipPageBytes) {
    SkipInput(Machine, EFI_PAGE_SIZE, Where);
  } else {
    ReadInput(Machine, Frame, EFI_PAGE_SIZE, Where);
  }
  return Frame;
}

// The body of a run of pages, checked: whole pages, one for each it counts, or for a run that
// repeats one page, that one page.
MACHINE_INPUT_PAGES_BODY ReadPagesBody(MACHINE_STATE_AREA *Machine, const MACHINE_INPUT_ENTRY &Entry, BOOLEAN Repeated,
                                       UINT32 Where) {
  MACHINE_INPUT_PAGES_BODY Body = {};
  if (Entry.Length < sizeof(Body)) MachineRefuse(MachineRefusedBadEntry, Where);
  ReadInput(Machine, AddressOf(&Body), sizeof(Body), Where);
  UINT32 Bytes = Entry.Length - sizeof(Body);
  BOOLEAN Whole = Repeated ? Bytes == EFI_PAGE_SIZE
                           : Bytes % EFI_PAGE_SIZE == 0 && Bytes / EFI_PAGE_SIZE == Body.PageCount;
  if (Body.PageCount == 0 || !Whole) MachineRefuse(MachineRefusedBadEntry, Where);
  if (Body.Address % EFI_PAGE_SIZE != 0) MachineRefuse(MachineRefusedUnalignedPage, Body.Address);
  if (Body.PageCount > PAGES_BELOW_4GB - (Body.Address >> EFI_PAGE_SHIFT)) MachineRefuse(MachineRefusedBadEntry, Where);
  return Body;
}

VOID ReadPages(MACHINE_STATE_AREA *Machine, const MACHINE_INPUT_ENTRY &Entry, UINT32 Where) {
  MACHINE_INPUT_PAGES_BODY Body = ReadPagesBody(Machine, Entry, FALSE, Where);
  for (UINT32 Index = 0; Index < Body.PageCount; Index++) {
    PlacePage(Machine, Body.Address + Index * EFI_PAGE_SIZE, Where);
  }
}

// The first page of the run from the input, every other one a copy of its frame (or, after a
// warm reset, each left as RAM kept it). Paging is not on yet: frames are physical addresses.
VOID ReadRepeatedPages(MACHINE_STATE_AREA *Machine, const MACHINE_INPUT_ENTRY &Entry, UINT32 Where) {
  MACHINE_INPUT_PAGES_BODY Body = ReadPagesBody(Machine, Entry, TRUE, Where);
  UINT32 First = PlacePage(Machine, Body.Address, Where);
  for (UINT32 Index = 1; Index < Body.PageCount; Index++) {
    UINT32 Frame = MapPlacedPage(Machine, Body.Address + Index * EFI_PAGE_SIZE);
    if (!Machine->SkipPageBytes) {
      PeiFoundationMoveBytes(reinterpret_cast<VOID *>(Frame), reinterpret_cast<const VOID *>(First), EFI_PAGE_SIZE);
    }
  }
}

// A batch's store, at the flash's own addresses below the boot block, read-only as the chip
// is: the flash's mapping leaves these pages as they are.
VOID ReadStorePages(MACHINE_STATE_AREA *Machine, const MACHINE_INPUT_ENTRY &Entry, UINT32 Where) {
  MACHINE_INPUT_PAGES_BODY Body = {};
  if (Entry.Length < sizeof(Body)) MachineRefuse(MachineRefusedBadEntry, Where);
  ReadInput(Machine, AddressOf(&Body), sizeof(Body), Where);
  UINT32 Bytes = Entry.Length - sizeof(Body);
  UINT32 BootBlock = AddressOf(MachineBootBlockBase) & ~(EFI_PAGE_SIZE - 1);
  if (Body.PageCount == 0 || Bytes % EFI_PAGE_SIZE != 0 || Bytes / EFI_PAGE_SIZE != Body.PageCount ||
      Body.Address % EFI_PAGE_SIZE != 0 || Body.Address < Machine->FlashBase || Body.Address > BootBlock ||
      Body.PageCount > (BootBlock - Body.Address) >> EFI_PAGE_SHIFT) {
    MachineRefuse(MachineRefusedBadEntry, Where);
  }
  for (UINT32 Index = 0; Index < Body.PageCount; Index++) {
    UINT32 Page = Body.Address + Index * EFI_PAGE_SIZE;
    UINT32 Frame = MachineTakeFrame(&Machine->Map);
    if (Frame == 0) MachineRefuse(MachineRefusedOutOfFrames, Page);
    // Code may run from them as from the chip they stand for.
    MACHINE_REFUSAL Problem =
        MachineMapPage(&Machine->Map, Page, Frame, MACHINE_PAGE_PEIM | MACHINE_PAGE_READ_ONLY | MACHINE_PAGE_EXECUTABLE);
    if (Problem != MachineNotRefused) MachineRefuse(Problem, Page);
    ReadInput(Machine, Frame, EFI_PAGE_SIZE, Where);
  }
}

VOID KeepProbe(MACHINE_STATE_AREA *Machine, const MACHINE_INPUT_ENTRY &Entry, UINT32 Where) {
  MACHINE_PROBE Probe = {Entry.Type, {}};
  if (Entry.Length != sizeof(Probe.Probe)) MachineRefuse(MachineRefusedBadEntry, Where);
  ReadInput(Machine, AddressOf(&Probe.Probe), sizeof(Probe.Probe), Where);
  if (Probe.Type == MACHINE_INPUT_READ &&
      (Probe.Probe.Value > MACHINE_READ_PROBE_LIMIT || !LiesBelow4GB(Probe.Probe.Address, Probe.Probe.Value))) {
    MachineRefuse(MachineRefusedReadTooLong, Where);
  }
  if (Machine->ProbeCount == MACHINE_PROBE_LIMIT) MachineRefuse(MachineRefusedTooManyProbes, Where);
  Machine->Probes[Machine->ProbeCount++] = Probe;
}

// A fixed-size body, read whole.
template <typename Body>
Body ReadBody(MACHINE_STATE_AREA *Machine, const MACHINE_INPUT_ENTRY &Entry, UINT32 Where) {
  Body Read = {};
  if (Entry.Length != sizeof(Read)) MachineRefuse(MachineRefusedBadEntry, Where);
  ReadInput(Machine, AddressOf(&Read), sizeof(Read), Where);
  return Read;
}

// A vendor GUID and a name of at most MACHINE_BOOT_VARIABLE_NAME_LIMIT characters.
VOID ReadBootVariable(MACHINE_STATE_AREA *Machine, const MACHINE_INPUT_ENTRY &Entry, UINT32 Where) {
  struct {
    EFI_GUID Vendor;
    CHAR16 Name[MACHINE_BOOT_VARIABLE_NAME_LIMIT];
  } Body;
  if (Entry.Length < sizeof(Body.Vendor) || Entry.Length > sizeof(Body) || (Entry.Length - sizeof(Body.Vendor)) % 2 != 0) {
    MachineRefuse(MachineRefusedBadEntry, Where);
  }
  ReadInput(Machine, AddressOf(&Body), Entry.Length, Where);
  MachineFoundationBootVariable(Body.Vendor, Body.Name, (Entry.Length - sizeof(Body.Vendor)) / sizeof(CHAR16), Where);
}

VOID ReadEntries(MACHINE_STATE_AREA *Machine) {
  MACHINE_INPUT_HEADER Header = {};
  ReadInput(Machine, AddressOf(&Header), sizeof(Header), 0);
  // The flash the host names must be a -bios image that holds this boot block.
  if (Header.Signature != MACHINE_INPUT_SIGNATURE || Header.Version != MACHINE_PROTOCOL_VERSION ||
      Header.FlashBase < FLASH_LOWEST_BASE || Header.FlashBase % FLASH_ALIGNMENT != 0 ||
      Header.FlashBase > AddressOf(MachineBootBlockBase)) {
    MachineRefuse(MachineRefusedBadHeader, 0);
  }
  Machine->FlashBase = Header.FlashBase;
  for (UINT32 Index = 0; Index < Header.EntryCount; Index++) {
    UINT32 Where = Machine->InputOffset;
    MACHINE_INPUT_ENTRY Entry = {};
    ReadInput(Machine, AddressOf(&Entry), sizeof(Entry), Where);
    switch (Entry.Type) {
      case MACHINE_INPUT_PAGES:
        ReadPages(Machine, Entry, Where);
        break;
      case MACHINE_INPUT_REPEATED_PAGES:
        ReadRepeatedPages(Machine, Entry, Where);
        break;
      case MACHINE_INPUT_READ:
      case MACHINE_INPUT_WRITE:
      case MACHINE_INPUT_PUSH:
      case MACHINE_INPUT_HANG:
      case MACHINE_INPUT_UD2:
      case MACHINE_INPUT_TRIPLE_FAULT:
        KeepProbe(Machine, Entry, Where);
        break;
      case MACHINE_INPUT_STORE:
        ReadStorePages(Machine, Entry, Where);
        break;
      case MACHINE_INPUT_FOUNDATION: {
        if (MachineFoundationRequested()) MachineRefuse(MachineRefusedBadEntry, Where);
        MACHINE_INPUT_FOUNDATION_BODY Body = ReadBody<MACHINE_INPUT_FOUNDATION_BODY>(Machine, Entry, Where);
        // Pages read before it could not be left as RAM kept them.
        if ((Body.Flags & MACHINE_FOUNDATION_RESET_FIRST) && Index != 0) MachineRefuse(MachineRefusedBadEntry, Where);
        MachineFoundationRequest(Body);
        Machine->SkipPageBytes = (Body.Flags & MACHINE_FOUNDATION_RESET_FIRST) && Machine->WarmBoot;
        break;
      }
      case MACHINE_INPUT_FAIL:
        MachineFoundationFail(ReadBody<MACHINE_INPUT_FAIL_BODY>(Machine, Entry, Where), Where);
        break;
      case MACHINE_INPUT_HOB:
        MachineFoundationHob(ReadBody<MACHINE_INPUT_HOB_BODY>(Machine, Entry, Where), Where);
        break;
      case MACHINE_INPUT_STAND_INS:
        if (!MachineFoundationRequested() || Machine->HasStandIns) MachineRefuse(MachineRefusedBadEntry, Where);
        Machine->StandIns = ReadBody<SCENARIO_STAND_INS>(Machine, Entry, Where);
        Machine->HasStandIns = TRUE;
        break;
      case MACHINE_INPUT_BOOT_VARIABLE:
        ReadBootVariable(Machine, Entry, Where);
        break;
      case MACHINE_INPUT_OS_HALF:
        if (!MachineOsHalfEntryFits(Entry.Length)) MachineRefuse(MachineRefusedBadEntry, Where);
        ReadInput(Machine, MachineOsHalfEntryBuffer(), Entry.Length, Where);
        MachineOsHalfTake(Entry.Length, Where);
        break;
      default:
        MachineRefuse(MachineRefusedBadEntry, Where);
    }
  }
  if (Machine->InputOffset != Machine->InputSize) MachineRefuse(MachineRefusedBadEntry, Machine->InputOffset);
}

// The first boot of a run across a reset: the pages are in RAM as an operating system would
// leave them; the marker says a warm reset follows.
VOID LeaveResetMarker() {
  MachineLeaveResetMarker(MachineResetForUpdate);
  UINT32 Address = MACHINE_RESET_MARKER;
  MachineWriteEvent(FOUNDATION_EVENT_WARM_RESET, &Address, sizeof(Address));
}

VOID MapIdentity(MACHINE_STATE_AREA *Machine, UINT32 Base, UINT32 Size, UINT32 Access) {
  for (UINT32 Offset = 0; Offset < Size; Offset += EFI_PAGE_SIZE) {
    MACHINE_REFUSAL Problem = MachineMapPage(&Machine->Map, Base + Offset, Base + Offset, Access);
    if (Problem != MachineNotRefused) MachineRefuse(Problem, Base + Offset);
  }
}

constexpr UINT32 SUPERVISOR = MACHINE_PAGE_WRITABLE;
constexpr UINT32 PEIM_READ_ONLY = MACHINE_PAGE_PEIM | MACHINE_PAGE_READ_ONLY;
constexpr UINT32 PEIM_WRITABLE = MACHINE_PAGE_PEIM | MACHINE_PAGE_WRITABLE;

// The harness's own pages, its guard pages and the table window left out: the supervisor's,
// but for the services pointer's page, the Foundation's interfaces (read-only once set up),
// the PEIM's stack and the HOB list. Then the flash, read-only, a PEIM's to read except the
// boot block's pages, which hold the harness's code; its top page not when the input placed a
// page there.
VOID MapHarnessAndFlash(MACHINE_STATE_AREA *Machine) {
  UINT32 FlashBase = Machine->FlashBase;
  MapIdentity(Machine, MACHINE_PAGE_DIRECTORY_POINTERS, EFI_PAGE_SIZE, SUPERVISOR);
  MapIdentity(Machine, MACHINE_PAGE_DIRECTORIES, MACHINE_PAGE_DIRECTORY_COUNT * EFI_PAGE_SIZE, SUPERVISOR);
  MapIdentity(Machine, MACHINE_HARNESS_TABLES, MACHINE_HARNESS_TABLE_COUNT * EFI_PAGE_SIZE, SUPERVISOR);
  MapIdentity(Machine, MACHINE_DESCRIPTORS, EFI_PAGE_SIZE, SUPERVISOR);
  MapIdentity(Machine, MACHINE_STATE, MACHINE_STATE_SIZE, SUPERVISOR);
  MapIdentity(Machine, MACHINE_SERVICES_POINTER_PAGE, EFI_PAGE_SIZE, PEIM_READ_ONLY);
  MapIdentity(Machine, MACHINE_IDT, EFI_PAGE_SIZE, SUPERVISOR);
  MapIdentity(Machine, MACHINE_INTERFACES, MACHINE_INTERFACES_SIZE, PEIM_WRITABLE);
  MapIdentity(Machine, MACHINE_FOUNDATION_DATA, MACHINE_FOUNDATION_DATA_SIZE, SUPERVISOR);
  MapIdentity(Machine, MACHINE_DOUBLE_FAULT_STACK, MACHINE_DOUBLE_FAULT_STACK_SIZE, SUPERVISOR);
  MapIdentity(Machine, MACHINE_MAIN_STACK, MACHINE_MAIN_STACK_SIZE, SUPERVISOR);
  MapIdentity(Machine, MACHINE_TRAP_STACK, MACHINE_TRAP_STACK_SIZE, SUPERVISOR);
  MapIdentity(Machine, MACHINE_PEIM_STACK, MACHINE_PEIM_STACK_SIZE, PEIM_WRITABLE);
  // With the page above it, where a service called from the PEIM's top bytes finds zeros.
  MapIdentity(Machine, MACHINE_SERVICE_STACK, MACHINE_SERVICE_STACK_SIZE + EFI_PAGE_SIZE, SUPERVISOR);
  MapIdentity(Machine, MACHINE_HOB_LIST, MACHINE_HOB_LIST_SIZE, PEIM_WRITABLE);
  // Writable only for the operating system's half, in a boot where no PEIM runs.
  UINT32 BootBlock = AddressOf(MachineBootBlockBase) & ~(EFI_PAGE_SIZE - 1);
  for (UINT32 Page = FlashBase; Page < MACHINE_TOP_PAGE; Page += EFI_PAGE_SIZE) {
    if (MachinePageMapped(Page)) continue;  // a batch's store, in RAM
    UINT32 Access = (Page >= BootBlock ? MACHINE_PAGE_READ_ONLY : PEIM_READ_ONLY) | MACHINE_PAGE_EXECUTABLE;
    MapIdentity(Machine, Page, EFI_PAGE_SIZE, Access | (MachineOsHalfStorePage(Page) ? MACHINE_PAGE_WRITABLE : 0));
  }
  if (!MachinePageMapped(MACHINE_TOP_PAGE)) {
    MapIdentity(Machine, MACHINE_TOP_PAGE, EFI_PAGE_SIZE, MACHINE_PAGE_READ_ONLY | MACHINE_PAGE_EXECUTABLE);
  }
}

VOID ReportGuardOn(const MACHINE_STATE_AREA *Machine) {
  MACHINE_GUARD_ON_EVENT Record = {Machine->Map.PagesPlaced,
                                    Machine->Map.TablesUsed,
                                    Machine->Map.NextFrame,
                                    AddressOf(MachineReadProbeAccess),
                                    AddressOf(MachineWriteProbeAccess),
                                    AddressOf(MachinePushProbeAccess),
                                    AddressOf(MachineUd2ProbeAccess)};
  MachineWriteEvent(MACHINE_EVENT_GUARD_ON, &Record, sizeof(Record));
}

VOID RunReadProbe(MACHINE_STATE_AREA *Machine, const MACHINE_INPUT_PROBE &Probe) {
  for (UINT32 Index = 0; Index < Probe.Value; Index++) {
    Machine->ReadBuffer[Index] = static_cast<UINT8>(MachineReadProbe(Probe.Address + Index));
  }
  MachineWriteEvent2(MACHINE_EVENT_BYTES, &Probe.Address, sizeof(Probe.Address), Machine->ReadBuffer,
                      static_cast<UINT16>(Probe.Value));
}

VOID RunProbes(MACHINE_STATE_AREA *Machine) {
  for (UINT32 Index = 0; Index < Machine->ProbeCount; Index++) {
    const MACHINE_PROBE &Probe = Machine->Probes[Index];
    switch (Probe.Type) {
      case MACHINE_INPUT_READ:
        RunReadProbe(Machine, Probe.Probe);
        break;
      case MACHINE_INPUT_WRITE:
        MachineWriteProbe(Probe.Probe.Address, Probe.Probe.Value);
        MachineWriteEvent(MACHINE_EVENT_WRITTEN, &Probe.Probe, sizeof(Probe.Probe));
        break;
      case MACHINE_INPUT_PUSH:
        MachinePushProbe(Probe.Probe.Address);
        MachineWriteEvent(MACHINE_EVENT_PUSHED, &Probe.Probe.Address, sizeof(Probe.Probe.Address));
        break;
      case MACHINE_INPUT_UD2:
        MachineUd2Probe();
        break;
      case MACHINE_INPUT_TRIPLE_FAULT:
        MachineTripleFault();
      default:
        HaltForever();
    }
  }
}

// The scenario layer's stand-ins, after the Foundation's own PPIs, in bytes the port publishes,
// as the host platform installs them: the one freestanding stand-in serves both.
VOID InstallStandIns(const MACHINE_STATE_AREA *Machine) {
  auto *StandIns =
      static_cast<SCENARIO_STAND_IN_STATE *>(MachineFoundationInterfaceBytes(sizeof(SCENARIO_STAND_IN_STATE)));
  if (StandIns == nullptr) MachineRefuse(MachineRefusedBadEntry, 0);
  ScenarioStandInsInstall(MachineFoundationCore(), &Machine->StandIns, StandIns);
  MachineFoundationPublish(reinterpret_cast<const VOID *>(StandIns->HandoffPpi.HandleCapsule));
}

}  // namespace

UINT32 MachineFramesTop() { return State()->Map.NextFrame; }

extern "C" [[noreturn]] VOID MachineMain() {
  MACHINE_STATE_AREA *Machine = State();
  MachineBatchNoteFrames(Machine->Map.NextFrame);
  *Machine = MACHINE_STATE_AREA{};
  MACHINE_RESET_KIND ResetKind = MachineTakeResetMarker();
  Machine->WarmBoot = ResetKind != MachineResetNone;
  MachineFoundationClear();
  MachineOsHalfClear();
  ReportStarted();
  // Without the no-execute bit a PEIM could run what it writes: no boot, in one line.
  if (!CpuHasNoExecutePaging()) MachineRefuse(MachineRefusedNoNoExecute, 0);
  MachineInstallDescriptors(MACHINE_PAGE_DIRECTORY_POINTERS);
  OpenInput(Machine);
  ReadEntries(Machine);
  if ((MachineFoundationFlags() & MACHINE_FOUNDATION_RESET_FIRST) && !Machine->WarmBoot) {
    if (MachineOsHalfRequested()) {
      MapHarnessAndFlash(Machine);
      MapIdentity(Machine, MACHINE_OS_HALF_STATE, MACHINE_OS_HALF_STATE_SIZE, SUPERVISOR);
      MapIdentity(Machine, MACHINE_RESET_MARKER, EFI_PAGE_SIZE, SUPERVISOR);
      MachineEnablePaging(MACHINE_PAGE_DIRECTORY_POINTERS);
      MachineOsHalfStage(&Machine->Dma);
      LeaveResetMarker();
      MachineOsHalfWriteVariable();
    } else {
      LeaveResetMarker();
    }
    MachineResetThroughCf9();
  }
  MachineOsHalfCloseStore();  // a boot that runs PEIMs maps no flash page writable
  MapHarnessAndFlash(Machine);
  MachineEnablePaging(MACHINE_PAGE_DIRECTORY_POINTERS);
  ReportGuardOn(Machine);
  RunProbes(Machine);
  if (MachineFoundationRequested()) {
    MachineFoundationBegin(&Machine->Map);
    if (Machine->HasStandIns) InstallStandIns(Machine);
    MachineFoundationRun(Machine->FlashBase, Machine->WarmBoot, Machine->SkipPageBytes ? Machine->Map.PagesPlaced : 0);
  }
  if (Machine->WarmBoot) {
    MapIdentity(Machine, MACHINE_OS_HALF_STATE, MACHINE_OS_HALF_STATE_SIZE, SUPERVISOR);
    MapIdentity(Machine, MACHINE_RESET_MARKER, EFI_PAGE_SIZE, SUPERVISOR);  // for a warm reset that cuts the deletion
    MachineOsHalfTakeRequestUp(ResetKind == MachineResetAfterCut);
  }
  MachineWriteEvent(MACHINE_EVENT_FINISHED, nullptr, 0);
  MachineExit(MACHINE_EXIT_FINISHED);
}

extern "C" [[noreturn]] VOID MachineException(const MACHINE_EXCEPTION_FRAME *Frame) {
  constexpr UINT32 PAGE_FAULT_VECTOR = 14;
  UINT32 FaultAddress = ReadCr2();
  // A PEIM's call of a service, or its return, goes on from here.
  MachineFoundationTrap(Frame, FaultAddress);
  if (Frame->Vector == PAGE_FAULT_VECTOR) MachineEndWithPageFault(FaultAddress, Frame->ErrorCode, Frame->Eip);
  MachineEndWithException(Frame->Vector, Frame->ErrorCode, Frame->Eip, FaultAddress);
}

// Runs as the double-fault task: the interrupted task's state is in the main TSS.
extern "C" [[noreturn]] VOID MachineDoubleFault() {
  const MACHINE_TSS *Interrupted = reinterpret_cast<const MACHINE_TSS *>(MACHINE_MAIN_TSS);
  MachineEndWithDoubleFault(Interrupted->Eip, Interrupted->Esp, ReadCr2());
}
