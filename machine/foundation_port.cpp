// The emulated PC's port of the PEI Foundation (foundation/), in its test firmware (a test
// harness, not product): the Foundation's state at MACHINE_FOUNDATION_DATA and what PEIMs read
// of it at MACHINE_INTERFACES, its HOB list where the host platform keeps it, pages handed out
// top down from 0x20000000 each given a frame of its own, the guard from the page tables as a
// PEIM at ring 3 meets them, each record to the debug console, and every entry and notification
// called in place at ring 3. The harness's part: the PPIs the input asks for, the flash's store,
// the PEIM's file and its dependency expression, and across a warm reset the boot mode.
#include "machine/foundation_port.h"

#include "flash/dependency_reader.h"
#include "flash/ffs_file_reader.h"
#include "flash/ffs_section_reader.h"
#include "flash/pe_coff_reader.h"
#include "flash/variable_store_reader.h"
#include "foundation/dispatcher.h"
#include "foundation/foundation.h"
#include "foundation/volume_peims.h"
#include "machine/debug_console.h"
#include "machine/memory_layout.h"
#include "machine/peim_relocation.h"
#include "machine/ring3.h"

namespace {

// Permanent memory as the host platform describes it: pages are handed out from the top.
constexpr UINT32 MEMORY_BOTTOM = 0x10000000;
constexpr UINT32 MEMORY_TOP = 0x20000000;
constexpr UINT32 PPI_LIMIT = 3;
constexpr UINT32 PEIM_LIMIT = 16;
constexpr UINT32 INTERFACE_BYTES_LIMIT = 256;

// Where a PEIM's entry is called: in place, in flash, or in its copy in RAM once it is made.
struct MACHINE_PEIM_ENTRY {
  UINT32 FileHandle;
  UINT32 EntryPoint;
  UINT32 ImageAddress;  // of the TE header that runs
  UINT32 ImageBase;
  FLASH_VIEW Image;     // the TE image in flash, which a relocation copies
};

// What a PEIM may read of the Foundation and its port, on pages of their own: the Foundation's
// interfaces, the descriptors of the PPIs the port installs and the GUIDs they name, and the
// bytes the harness is given for what it adds (the stand-ins' state).
struct MACHINE_INTERFACES_AREA {
  PEI_FOUNDATION_INTERFACES Foundation;
  EFI_PEI_PPI_DESCRIPTOR Ppis[PPI_LIMIT];
  EFI_GUID MemoryDiscoveredGuid;
  EFI_GUID VariableGuid;
  EFI_GUID Variable2Guid;
  alignas(UINTN) UINT8 Added[INTERFACE_BYTES_LIMIT];
};
static_assert(sizeof(MACHINE_INTERFACES_AREA) <= MACHINE_INTERFACES_SIZE);

struct MACHINE_FOUNDATION {
  PEI_FOUNDATION Core;
  BOOLEAN Requested;
  BOOLEAN HasStore;
  UINT32 InterfaceBytesUsed;
  UINT32 PpiFlags;
  UINT32 Flags;
  UINT32 PeimCount;
  PEI_FOUNDATION_PEIM Peims[PEIM_LIMIT];
  MACHINE_PEIM_ENTRY Entries[PEIM_LIMIT];
  UINT32 Sequence[PEIM_LIMIT];
  const EFI_GUID *APriori;
  UINT32 APrioriCount;
  EFI_GUID BootVariableVendor;
  CHAR16 BootVariableName[MACHINE_BOOT_VARIABLE_NAME_LIMIT + 1];  // empty: none named
  VARIABLE_STORE Store;
  MACHINE_PAGE_MAP *Map;
  UINT32 NextCopy;  // where the next relocated PEIM is copied
};
static_assert(sizeof(MACHINE_FOUNDATION) <= MACHINE_RING3_STATE - MACHINE_FOUNDATION_DATA);

MACHINE_FOUNDATION *Foundation() { return reinterpret_cast<MACHINE_FOUNDATION *>(MACHINE_FOUNDATION_DATA); }

MACHINE_INTERFACES_AREA *Interfaces() { return reinterpret_cast<MACHINE_INTERFACES_AREA *>(MACHINE_INTERFACES); }

UINT32 AddressOf(const VOID *Pointer) { return reinterpret_cast<UINT32>(Pointer); }

template <typename T>
T *At(UINT32 Address) {
  return reinterpret_cast<T *>(Address);
}

// What a PEIM at ring 3 could do with Length bytes at Address: the first byte it could not
// read (or, with Write, write), or SIZE_4GB past the end of the 32-bit space; none is
// Address + Length.
UINT64 FirstDenied(UINT64 Address, UINT64 Length, BOOLEAN Write) {
  UINT64 End = Length > SIZE_4GB - Address ? SIZE_4GB : Address + Length;
  UINT32 Access = MACHINE_PAGE_PEIM | (Write ? MACHINE_PAGE_WRITABLE : MACHINE_PAGE_READ_ONLY);
  for (UINT64 Page = Address & ~static_cast<UINT64>(EFI_PAGE_SIZE - 1); Page < End; Page += EFI_PAGE_SIZE) {
    if (!MachinePageAllows(static_cast<UINT32>(Page), Access)) return Page < Address ? Address : Page;
  }
  return End == SIZE_4GB && Length > SIZE_4GB - Address ? SIZE_4GB : Address + Length;
}

// The error code of a page fault by ring 3 at Address.
UINT32 PeimFaultCode(UINT64 Address, BOOLEAN Write) {
  constexpr UINT32 PRESENT = 0x1;
  constexpr UINT32 WRITE = 0x2;
  constexpr UINT32 USER = 0x4;
  BOOLEAN Present = Address < SIZE_4GB && MachinePageMapped(static_cast<UINT32>(Address) & ~(EFI_PAGE_SIZE - 1));
  return USER | (Write ? WRITE : 0) | (Present ? PRESENT : 0);
}

// ---- The port. The harness's own memory is identity-mapped, and so is every page it places.

VOID *AddressToPointer(VOID *, UINT64 Address) { return At<VOID>(static_cast<UINT32>(Address)); }

BOOLEAN PointerToAddress(VOID *, const VOID *Pointer, UINT64 *Address) {
  *Address = AddressOf(Pointer);
  return TRUE;
}

// Readable as a PEIM at ring 3 reads.
BOOLEAN PortReadable(VOID *, UINT64 Address, UINT64 Length) {
  if (!LiesBelow4GB(Address, Length)) return FALSE;
  return Length == 0 || FirstDenied(Address, Length, FALSE) == Address + Length;
}

// Pages the host platform could hand out but this machine has no frames for, the frames of
// their new page tables counted, are refused before any is mapped.
BOOLEAN GivePages(VOID *Context, UINT64 Base, UINT64 Pages) {
  MACHINE_PAGE_MAP *Map = static_cast<MACHINE_FOUNDATION *>(Context)->Map;
  UINT32 Left = MachineFramesLeft(Map);
  if (Pages > Left || MachineFramesToMap(static_cast<UINT32>(Base), static_cast<UINT32>(Pages)) > Left) return FALSE;
  for (UINT32 Index = 0; Index < Pages; Index++) {
    UINT32 Page = static_cast<UINT32>(Base) + Index * EFI_PAGE_SIZE;
    UINT32 Frame = MachineTakeFrame(Map);
    if (Frame == 0 || MachineMapPage(Map, Page, Frame, MACHINE_PAGE_PEIM | MACHINE_PAGE_WRITABLE) != MachineNotRefused) {
      return FALSE;
    }
    PeiFoundationFillBytes(At<UINT8>(Page), EFI_PAGE_SIZE, 0);
  }
  return TRUE;
}

// Under QEMU's TCG two addresses a multiple of 1 MiB apart, as a capsule and the fresh pages
// it is copied to always are, share one entry of the emulator's translation cache, so each
// turn of a word loop between them evicts the other end's translation: a copy of 64 MiB spent
// most of its time there. A large copy between ranges that do not overlap goes through a page
// of the service stack instead, a piece at a time that lies in one page of either end, the
// pieces in the order the Foundation's own copy takes them and each read before it is
// written, so that a fault is met on the same page as the word loop would meet it.
constexpr UINTN COPY_THROUGH_PAGE_FROM = 2 * EFI_PAGE_SIZE;

UINTN PageRoom(const UINT8 *At) { return EFI_PAGE_SIZE - (reinterpret_cast<UINTN>(At) & (EFI_PAGE_SIZE - 1)); }

UINTN PageUsed(const UINT8 *End) { return ((reinterpret_cast<UINTN>(End) - 1) & (EFI_PAGE_SIZE - 1)) + 1; }

UINTN Smallest(UINTN A, UINTN B, UINTN C) {
  UINTN Least = A < B ? A : B;
  return Least < C ? Least : C;
}

VOID CopyThroughPage(UINT8 *To, const UINT8 *From, UINTN Length) {
  UINT8 Page[EFI_PAGE_SIZE + sizeof(UINT32)];
  BOOLEAN Up = To < From;
  for (UINTN Done = 0; Done < Length;) {
    UINTN Left = Length - Done;
    // Up: the piece starts where the copy has got to; down: it ends there.
    UINTN Piece = Up ? Smallest(Left, PageRoom(From + Done), PageRoom(To + Done))
                     : Smallest(Left, PageUsed(From + Left), PageUsed(To + Left));
    UINTN At = Up ? Done : Left - Piece;
    // Aligned in the page as the source is, so that the Foundation's loop moves whole words.
    UINT8 *Buffer = Page + (reinterpret_cast<UINTN>(From + At) & (sizeof(UINT32) - 1));
    PeiFoundationMoveBytes(Buffer, From + At, Piece);
    PeiFoundationMoveBytes(To + At, Buffer, Piece);
    Done += Piece;
  }
}

VOID CopyMemory(VOID *, VOID *To, const VOID *From, UINTN Length) {
  UINTN Destination = reinterpret_cast<UINTN>(To), Source = reinterpret_cast<UINTN>(From);
  UINTN Apart = Destination < Source ? Source - Destination : Destination - Source;
  // Two ranges of one length overlap when they lie less than that length apart.
  if (Length < COPY_THROUGH_PAGE_FROM || Apart < Length) {
    PeiFoundationMoveBytes(To, From, Length);
    return;
  }
  CopyThroughPage(static_cast<UINT8 *>(To), static_cast<const UINT8 *>(From), Length);
}

VOID FillMemory(VOID *, VOID *Buffer, UINTN Length, UINT8 Value) { PeiFoundationFillBytes(Buffer, Length, Value); }

VOID WriteEvent(VOID *, UINT16 Type, const VOID *Body, UINT16 Length) { MachineWriteEvent(Type, Body, Length); }

// A call into ring 3 that cannot be made is the PEIM's fault, as the processor would have
// raised it making the call: no instruction of the PEIM's made it.
UINT64 CallAtRing3(UINT32 Function, const UINT32 *Arguments, UINT32 Count, UINTN *ArgumentsAt) {
  UINT64 Result = 0;
  MACHINE_RING3_FAULT Fault;
  if (!MachineRing3Call(MachineRing3State(), Function, Arguments, Count, ArgumentsAt, &Result, &Fault)) {
    MachineEndWithRing3Fault(&Fault);
  }
  return Result;
}

// Every PEIM's code runs at ring 3: its entry, at the top of the PEIM's stack.
EFI_STATUS CallEntry(VOID *, UINT64 Entry, EFI_PEI_FILE_HANDLE File, const EFI_PEI_SERVICES **Services, UINTN *Top) {
  const UINT32 Arguments[] = {AddressOf(File), AddressOf(Services)};
  return static_cast<EFI_STATUS>(CallAtRing3(static_cast<UINT32>(Entry), Arguments, 2, Top));
}

// And its notifications, below the call of the service that fired them.
EFI_STATUS CallNotify(VOID *, EFI_PEIM_NOTIFY_ENTRY_POINT Notify, const EFI_PEI_SERVICES **Services,
                      const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, VOID *Ppi) {
  const UINT32 Arguments[] = {AddressOf(Services), AddressOf(Descriptor), AddressOf(Ppi)};
  return static_cast<EFI_STATUS>(CallAtRing3(reinterpret_cast<UINT32>(Notify), Arguments, 3, nullptr));
}

// A service called with a services pointer the Foundation never gave: the run cannot go on,
// and ends as the PEIM's fault at the service it called, as a call the harness cannot serve.
VOID Abandon(VOID *) {
  constexpr UINT32 USER_FETCH_OF_SUPERVISOR_PAGE = 0x15;  // present, ring 3, I/D
  UINT32 Service = MachineRing3ServiceCalled(MachineRing3State());
  if (Service == 0) MachineExit(MACHINE_EXIT_FAULTED);
  MachineEndWithPageFault(Service, USER_FETCH_OF_SUPERVISOR_PAGE, Service);
}

// What a PEIM hands over is reached only where the PEIM itself could reach it at ring 3: a
// page of the harness's own is as much a fault as a page nothing maps.
VOID Guard(VOID *, const VOID *Pointer, UINTN Length, BOOLEAN Write) {
  UINT64 Address = AddressOf(Pointer);
  UINT64 Denied = FirstDenied(Address, Length, Write);
  if (Denied != Address + Length) MachineEndWithPageFault(Denied, PeimFaultCode(Denied, Write), 0);
}

constexpr PEI_FOUNDATION_PORT PORT_FUNCTIONS = {nullptr,   AddressToPointer, PointerToAddress, PortReadable,
                                                GivePages, CopyMemory,       FillMemory,       WriteEvent,
                                                CallEntry, CallNotify,       Abandon,          Guard};

// The PPIs the input asks for, in the host platform's order, their descriptors and GUIDs
// where a PEIM may read them.
VOID InstallPpis(MACHINE_FOUNDATION *Self) {
  constexpr UINTN Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  MACHINE_INTERFACES_AREA *Published = Interfaces();
  Published->MemoryDiscoveredGuid = EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID;
  Published->VariableGuid = EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID;
  Published->Variable2Guid = EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID;
  UINT32 Count = 0;
  if (Self->PpiFlags & MACHINE_PPI_MEMORY_DISCOVERED) {
    Published->Ppis[Count++] = {Flags, &Published->MemoryDiscoveredGuid, nullptr};
  }
  if (Self->PpiFlags & MACHINE_PPI_READ_ONLY_VARIABLE) {
    Published->Ppis[Count++] = {Flags, &Published->VariableGuid, &Published->Foundation.VariablePpi};
  }
  if (Self->PpiFlags & MACHINE_PPI_READ_ONLY_VARIABLE2) {
    Published->Ppis[Count++] = {Flags, &Published->Variable2Guid, &Published->Foundation.Variable2Ppi};
  }
  for (UINT32 Index = 0; Index < Count; Index++) PeiFoundationInstallPpi(&Self->Core, &Published->Ppis[Index]);
}

VOID PublishToRing3(VOID *, UINTN Function) { MachineRing3Publish(MachineRing3State(), static_cast<UINT32>(Function)); }

// Every function of the Foundation's interfaces is a service a PEIM may call, as is each the
// harness publishes of what it adds; nothing else of the harness is.
VOID PublishServices() { PeiFoundationPublishEntries(&Interfaces()->Foundation, PublishToRing3, nullptr); }

BOOLEAN PpiInstalled(VOID *Context, const EFI_GUID *Guid) {
  return PeiFoundationPpiInstalled(&static_cast<const MACHINE_FOUNDATION *>(Context)->Core, Guid);
}

// ---- The PEIMs of the flash, and calling them as the Foundation's dispatcher asks.

// A PEIM file of the flash, checked as this harness needs it before anything runs: its
// dependency expression evaluates, and its TE image was rebased to run where it lies, unless
// every PEIM is relocated.
VOID TakePeim(VOID *Context, UINT32, const FFS_FILE *File, const PEI_FOUNDATION_PEIM *Found, FLASH_RESULT Expression) {
  MACHINE_FOUNDATION *Self = static_cast<MACHINE_FOUNDATION *>(Context);
  if (Self->PeimCount == PEIM_LIMIT) MachineRefuse(MachineRefusedTooManyPeims, File->Bytes.Origin);
  if (FlashFailed(Expression)) MachineRefuse(MachineRefusedBadPeimFile, File->Bytes.Origin);
  PEI_FOUNDATION_PEIM &Peim = Self->Peims[Self->PeimCount];
  Peim = *Found;
  if (Peim.HasExpression) {
    BOOLEAN Holds = FALSE;
    if (EvaluatePeiDependency(Peim.Expression, PpiInstalled, Self, &Holds).Problem != FlashOk) {
      MachineRefuse(MachineRefusedBadDependency, Peim.Expression.Origin);
    }
  }
  FFS_SECTION Section;
  PE_COFF_IMAGE Image;
  if (FindFfsSection(File->Data, EFI_SECTION_TE, &Section).Problem != FlashOk ||
      ReadTeImage(Section.Data, &Image).Problem != FlashOk) {
    MachineRefuse(MachineRefusedBadPeimFile, File->Bytes.Origin);
  }
  BOOLEAN Relocate = (Self->Flags & MACHINE_FOUNDATION_RELOCATE_PEIMS) != 0;
  if (!Relocate && !TeRunsInPlaceAt(&Image, AddressOf(Section.Data.Bytes))) {
    MachineRefuse(MachineRefusedNotInPlace, Section.Data.Origin);
  }
  Self->Entries[Self->PeimCount] = {AddressOf(File->Bytes.Bytes),
                                    static_cast<UINT32>(Image.ImageBase) + Image.AddressOfEntryPoint,
                                    AddressOf(Section.Data.Bytes), static_cast<UINT32>(Image.ImageBase), Section.Data};
  Self->PeimCount++;
}

// The volumes of the flash, in order: the NV-data volume's store, and every PEIM file and the
// a priori file of the FFS volumes, as the Foundation finds them.
VOID FindPeims(MACHINE_FOUNDATION *Self, UINT32 FlashBase) {
  FLASH_VIEW Flash = {At<const UINT8>(FlashBase), static_cast<UINT32>(SIZE_4GB - FlashBase), 0};
  UINT32 Cursor = 0;
  FIRMWARE_VOLUME Volume;
  PEI_FOUNDATION_A_PRIORI APriori = {nullptr, 0};
  for (;;) {
    FLASH_RESULT Result = NextFirmwareVolume(Flash, &Cursor, &Volume);
    if (Result.Problem == FlashEnd) break;
    if (Result.Problem != FlashOk) continue;
    if (FlashGuidEqual(Volume.FileSystemGuid, &EFI_SYSTEM_NV_DATA_FV_GUID)) {
      if (!Self->HasStore) Self->HasStore = ReadVolumeVariableStore(&Volume, &Self->Store).Problem == FlashOk;
      continue;
    }
    // A file that does not read ends the walk of its volume, as firmware would stop there.
    if (Volume.HoldsFfs) PeiFoundationFindPeims(&Volume, TakePeim, Self, &APriori);
  }
  Self->APriori = reinterpret_cast<const EFI_GUID *>(APriori.Names);
  Self->APrioriCount = APriori.Count;
  if (Self->PeimCount == 0) MachineRefuse(MachineRefusedNoPeimVolume, 0);
}

VOID WriteDispatched(MACHINE_FOUNDATION *Self, UINT32 Peim, BOOLEAN Satisfied) {
  FOUNDATION_DISPATCHED_EVENT Dispatched = {Self->Entries[Peim].EntryPoint, AddressOf(Self->Core.Services),
                                             AddressOf(&Interfaces()->Foundation.Table), Satisfied};
  MachineWriteEvent(FOUNDATION_EVENT_DISPATCHED, &Dispatched, sizeof(Dispatched));
}

VOID NoteVerdict(VOID *, UINT32) {}

// A PEIM is copied when it is called, as the host copies the PEIMs it shadows, so that the
// copies lie in the order of the calls on both.
VOID RelocatePeim(MACHINE_FOUNDATION *Self, UINT32 Peim) {
  MACHINE_PEIM_ENTRY &Entry = Self->Entries[Peim];
  PE_COFF_IMAGE Image;
  MACHINE_RELOCATED_PEIM Copy;
  // Read whole once already, when the PEIM was taken: it reads the same again.
  ReadTeImage(Entry.Image, &Image);
  MACHINE_REFUSAL Refusal = MachineRelocatePeim(Self->Map, &Image, &Self->NextCopy, &Copy);
  if (Refusal != MachineNotRefused) MachineRefuse(Refusal, Entry.Image.Origin);
  Entry.EntryPoint = Copy.EntryPoint;
  Entry.ImageAddress = Copy.HeaderAddress;
  Entry.ImageBase = Copy.ImageBase;
}

VOID WritePeimCalled(MACHINE_FOUNDATION *Self, UINT32 Peim, UINT32 Pass, BOOLEAN Relocated) {
  const MACHINE_PEIM_ENTRY &Entry = Self->Entries[Peim];
  MACHINE_PEIM_CALLED_EVENT Called = {Entry.FileHandle,
                                      Relocated ? FOUNDATION_EXECUTION_RELOCATED : FOUNDATION_EXECUTION_IN_PLACE,
                                      Entry.ImageAddress, Entry.ImageBase, Pass};
  MachineWriteEvent(MACHINE_EVENT_PEIM_CALLED, &Called, sizeof(Called));
}

// A fault in the PEIM never returns here: the fault handlers end the boot.
BOOLEAN RunPeim(VOID *Context, UINT32 Peim, UINT32 Pass, BOOLEAN *Faulted) {
  MACHINE_FOUNDATION *Self = static_cast<MACHINE_FOUNDATION *>(Context);
  BOOLEAN Relocated = (Self->Flags & MACHINE_FOUNDATION_RELOCATE_PEIMS) != 0;
  if (Relocated) RelocatePeim(Self, Peim);
  // Each PEIM's run numbers its own calls, copies and HOBs, as on the host.
  PeiFoundationForgetEvents(&Self->Core);
  WritePeimCalled(Self, Peim, Pass, Relocated);
  WriteDispatched(Self, Peim, TRUE);
  PeiFoundationRunEntry(&Self->Core, Self->Entries[Peim].EntryPoint,
                        reinterpret_cast<EFI_PEI_FILE_HANDLE>(Self->Entries[Peim].FileHandle));
  *Faulted = FALSE;
  return TRUE;
}

// A flash update is due only after a warm reset that left the variable the input names behind.
VOID ChooseBootMode(MACHINE_FOUNDATION *Self, BOOLEAN WarmBoot, UINT32 PagesKept) {
  STORED_VARIABLE Variable;
  BOOLEAN VariableFound =
      Self->HasStore && Self->BootVariableName[0] != 0 &&
      FindVariable(&Self->Store, Self->BootVariableName, &Self->BootVariableVendor, &Variable).Problem == FlashOk;
  if (WarmBoot && VariableFound) PeiFoundationSetBootMode(&Self->Core, BOOT_ON_FLASH_UPDATE);
  FOUNDATION_BOOT_MODE_CHOSEN_EVENT Chosen = {WarmBoot, VariableFound, Self->Core.BootMode, PagesKept};
  MachineWriteEvent(FOUNDATION_EVENT_BOOT_MODE_CHOSEN, &Chosen, sizeof(Chosen));
}

// A fault ends the run under way, if one is: what it left, and how it ended.
VOID EndRunWithFault(BOOLEAN PageFault, UINT64 Address, UINT32 Eip, UINT32 Bound, UINT32 Limit) {
  PEI_FOUNDATION *Core = &Foundation()->Core;
  if (!Core->Running) return;
  PEI_FOUNDATION_RUN_END End = {PageFault ? PEI_FOUNDATION_END_FAULTED : PEI_FOUNDATION_END_STOPPED,
                                0,
                                Address,
                                Eip,
                                Eip != 0,
                                Bound,
                                Limit};
  PeiFoundationEndRun(Core, &End);
}

}  // namespace

extern "C" PEI_FOUNDATION *PeiFoundationOfRun() { return &Foundation()->Core; }

VOID MachineFoundationClear() {
  MACHINE_FOUNDATION *Self = Foundation();
  Self->Requested = FALSE;
  Self->HasStore = FALSE;
  Self->InterfaceBytesUsed = 0;
  Self->BootVariableName[0] = 0;
  Self->PeimCount = 0;
  Self->APriori = nullptr;
  Self->APrioriCount = 0;
  Self->Core.Running = FALSE;
  MachineRing3Clear(MachineRing3State());
}

BOOLEAN MachineFoundationRequested() { return Foundation()->Requested; }

VOID MachineFoundationRequest(const MACHINE_INPUT_FOUNDATION_BODY &Body) {
  MACHINE_FOUNDATION *Self = Foundation();
  Self->Requested = TRUE;
  Self->PpiFlags = Body.Ppis;
  Self->Flags = Body.Flags;
  PEI_FOUNDATION_PORT Port = PORT_FUNCTIONS;
  Port.Context = Self;
  PEI_FOUNDATION_LAYOUT Layout = {MACHINE_HOB_LIST, MACHINE_HOB_LIST_SIZE, MEMORY_BOTTOM, MEMORY_TOP};
  // The PEI services pointer lives just below the IDT, as the PI standard asks for IA-32.
  const EFI_PEI_SERVICES **Services = At<const EFI_PEI_SERVICES *>(MACHINE_SERVICES_POINTER);
  PeiFoundationStart(&Self->Core, &Port, &Layout, &Interfaces()->Foundation, Services, Body.BootMode);
}

UINT32 MachineFoundationFlags() { return Foundation()->Requested ? Foundation()->Flags : 0; }

VOID MachineFoundationFail(const MACHINE_INPUT_FAIL_BODY &Body, UINT32 Where) {
  MACHINE_FOUNDATION *Self = Foundation();
  if (!Self->Requested || Body.Service > static_cast<UINT32>(FOUNDATION_SERVICE_LAST)) {
    MachineRefuse(MachineRefusedBadEntry, Where);
  }
  if (!PeiFoundationFail(&Self->Core, static_cast<FOUNDATION_SERVICE>(Body.Service), Body.Status)) {
    MachineRefuse(MachineRefusedTooManyFailures, Where);
  }
}

VOID MachineFoundationHob(const MACHINE_INPUT_HOB_BODY &Body, UINT32 Where) {
  if (!Foundation()->Requested) MachineRefuse(MachineRefusedBadEntry, Where);
  if (Body.Type != EFI_HOB_TYPE_UEFI_CAPSULE && Body.Length > 0xFFFF) MachineRefuse(MachineRefusedBadHob, Where);
  if (!PeiFoundationInsertHob(&Foundation()->Core, Body.Type, Body.Base, Body.Length)) {
    MachineRefuse(MachineRefusedBadHob, Where);
  }
}

VOID MachineFoundationBootVariable(const EFI_GUID &Vendor, const CHAR16 *Name, UINT32 Length, UINT32 Where) {
  MACHINE_FOUNDATION *Self = Foundation();
  if (!Self->Requested || Length == 0 || Length > MACHINE_BOOT_VARIABLE_NAME_LIMIT) {
    MachineRefuse(MachineRefusedBadEntry, Where);
  }
  Self->BootVariableVendor = Vendor;
  for (UINT32 Index = 0; Index < Length; Index++) {
    if (Name[Index] == 0) MachineRefuse(MachineRefusedBadEntry, Where);
    Self->BootVariableName[Index] = Name[Index];
  }
  Self->BootVariableName[Length] = 0;
}

BOOLEAN MachineFoundationTrap(const MACHINE_EXCEPTION_FRAME *Frame, UINT32 FaultAddress) {
  MACHINE_RING3_FAULT Fault = {0, 0, 0, FOUNDATION_BOUND_NONE, 0};
  BOOLEAN Taken = MachineRing3Trap(MachineRing3State(), Frame, FaultAddress, &Fault);
  if (Fault.Address != 0) MachineEndWithRing3Fault(&Fault);
  return Taken;
}

VOID MachineEndWithRing3Fault(const MACHINE_RING3_FAULT *Fault) {
  EndRunWithFault(TRUE, Fault->Address, Fault->Eip, Fault->Bound, Fault->Limit);
  MACHINE_PAGE_FAULT_EVENT Record = {static_cast<UINT32>(Fault->Address), Fault->ErrorCode, Fault->Eip};
  MachineWriteEvent(MACHINE_EVENT_PAGE_FAULT, &Record, sizeof(Record));
  MachineExit(MACHINE_EXIT_FAULTED);
}

VOID MachineEndWithPageFault(UINT64 Address, UINT32 ErrorCode, UINT32 Eip) {
  const MACHINE_RING3_FAULT Fault = {Address, ErrorCode, Eip, FOUNDATION_BOUND_NONE, 0};
  MachineEndWithRing3Fault(&Fault);
}

VOID MachineEndWithException(UINT32 Vector, UINT32 ErrorCode, UINT32 Eip, UINT32 Cr2) {
  EndRunWithFault(FALSE, Cr2, Eip, FOUNDATION_BOUND_NONE, 0);
  MACHINE_EXCEPTION_EVENT Record = {Vector, ErrorCode, Eip};
  MachineWriteEvent(MACHINE_EVENT_EXCEPTION, &Record, sizeof(Record));
  MachineExit(MACHINE_EXIT_FAULTED);
}

VOID MachineEndWithDoubleFault(UINT32 Eip, UINT32 Esp, UINT32 Cr2) {
  EndRunWithFault(FALSE, 0, 0, FOUNDATION_BOUND_NONE, 0);
  MACHINE_DOUBLE_FAULT_EVENT Record = {Eip, Esp, Cr2};
  MachineWriteEvent(MACHINE_EVENT_DOUBLE_FAULT, &Record, sizeof(Record));
  MachineExit(MACHINE_EXIT_FAULTED);
}

VOID MachineFoundationBegin(MACHINE_PAGE_MAP *Map) {
  MACHINE_FOUNDATION *Self = Foundation();
  Self->Map = Map;
  Self->NextCopy = MACHINE_RELOCATION_AREA;
  InstallPpis(Self);
  PublishServices();
}

PEI_FOUNDATION *MachineFoundationCore() { return &Foundation()->Core; }

VOID *MachineFoundationInterfaceBytes(UINT32 Size) {
  MACHINE_FOUNDATION *Self = Foundation();
  // Each piece starts aligned for the pointers and words it holds.
  UINT32 Start = (Self->InterfaceBytesUsed + sizeof(UINTN) - 1) & ~static_cast<UINT32>(sizeof(UINTN) - 1);
  if (Start > INTERFACE_BYTES_LIMIT || Size > INTERFACE_BYTES_LIMIT - Start) return nullptr;
  Self->InterfaceBytesUsed = Start + Size;
  return &Interfaces()->Added[Start];
}

BOOLEAN MachineFoundationPublish(const VOID *Function) {
  return MachineRing3Publish(MachineRing3State(), AddressOf(Function));
}

VOID MachineFoundationRun(UINT32 FlashBase, BOOLEAN WarmBoot, UINT32 PagesKept) {
  MACHINE_FOUNDATION *Self = Foundation();
  // What a PEIM reads of the Foundation is set up: from now on no one writes it.
  for (UINT32 Page = MACHINE_INTERFACES; Page < MACHINE_INTERFACES + MACHINE_INTERFACES_SIZE; Page += EFI_PAGE_SIZE) {
    MachineSealPage(Page);
  }
  FindPeims(Self, FlashBase);
  if (Self->HasStore) PeiFoundationAddStore(&Self->Core, &Self->Store);
  if (Self->Flags & MACHINE_FOUNDATION_DECIDE_BOOT_MODE) ChooseBootMode(Self, WarmBoot, PagesKept);
  PEI_FOUNDATION_DISPATCH_PORT Port = {Self, NoteVerdict, RunPeim};
  PeiFoundationDispatch(&Self->Core, Self->Peims, Self->PeimCount, Self->APriori, Self->APrioriCount, Self->Sequence,
                        &Port);
  // A PEI Foundation never calls a PEIM whose dependency expression does not hold: for each,
  // the verdict and the boot mode as they stand, nothing asked of any service.
  for (UINT32 Peim = 0; Peim < Self->PeimCount; Peim++) {
    if (Self->Peims[Peim].Done) continue;
    WriteDispatched(Self, Peim, FALSE);
    PEI_FOUNDATION_RUN_END End = {PEI_FOUNDATION_END_STOPPED, 0, 0, 0, FALSE, FOUNDATION_BOUND_NONE, 0};
    PeiFoundationEndRun(&Self->Core, &End);
  }
}
