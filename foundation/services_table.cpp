// The services table with every slot of the PI standard, the Foundation's own PPIs, the list
// of the entry points they publish, and the start of a boot: the table filled, the PHIT HOB
// and the end HOB written.
#include "foundation/foundation_internal.h"

#include "foundation/variable2_ppi.h"

#include "records/hob.h"

namespace FoundationInternal {
namespace {

template <typename A, typename B>
struct IS_SAME {
  static constexpr bool Value = false;
};
template <typename A>
struct IS_SAME<A, A> {
  static constexpr bool Value = true;
};

// The services that only record what they are told.
EFI_STATUS EFIAPI ReportStatusCode(const EFI_PEI_SERVICES **PeiServices, EFI_STATUS_CODE_TYPE Type,
                                   EFI_STATUS_CODE_VALUE Value, UINT32 Instance, const EFI_GUID *CallerId,
                                   const EFI_STATUS_CODE_DATA *Data) {
  PEI_FOUNDATION *Self = OpenService(PeiServices, &PeiServices);
  AddNumber(Self, FOUNDATION_FIELD::Type, FOUNDATION_VALUE_KIND::Code, Type);
  AddNumber(Self, FOUNDATION_FIELD::Value, FOUNDATION_VALUE_KIND::Code, Value);
  AddNumber(Self, FOUNDATION_FIELD::Instance, FOUNDATION_VALUE_KIND::Count, Instance);
  AddGuid(Self, FOUNDATION_FIELD::CallerId, CallerId);
  AddPointer(Self, FOUNDATION_FIELD::Data, Data);
  constexpr FOUNDATION_SERVICE Service = FOUNDATION_SERVICE::ReportStatusCode;
  UINT32 Call = PeiFoundationTraceCall(Self, Service);
  // What the PEIM reported counts, whether or not the Foundation could deliver it.
  FOUNDATION_STATUS_CODE_EVENT Report = {Type, Value, Instance, CallerId != nullptr, Data != nullptr, 0, {}};
  if (CallerId != nullptr) {
    // Could the caller's GUID lie where the PEIM itself may not read?
    EFI_GUID Caller = Peek(Self, CallerId);
    CopyBytes(Report.Caller, &Caller, sizeof(EFI_GUID));
  }
  PeiFoundationWriteEvent(Self, FOUNDATION_EVENT_STATUS_CODE, &Report, sizeof(Report));
  EFI_STATUS Status;
  if (Injected(Self, Service, &Status)) return PeiFoundationFinish(Self, Call, Service, Status);
  return PeiFoundationFinish(Self, Call, Service, SuccessOrWarning(Self, Service));
}

// A slot the Foundation does not implement, of any signature: the call is recorded, and a
// slot that returns a status answers EFI_UNSUPPORTED (any other, zero).
template <FOUNDATION_SERVICE Service, bool ReturnsStatus, typename Result, typename... Arguments>
Result EFIAPI Unsupported(Arguments...) {
  EFI_STATUS Status = TraceUnsupported(Service, ReturnsStatus);
  if constexpr (ReturnsStatus) {
    return Status;
  } else if constexpr (!IS_SAME<Result, VOID>::Value) {
    return Result{};
  }
}

template <FOUNDATION_SERVICE Service, typename Result, typename... Arguments>
VOID Fill(Result(EFIAPI *&Slot)(Arguments...)) {
  Slot = Unsupported<Service, IS_SAME<Result, EFI_STATUS>::Value, Result, Arguments...>;
}

// A slot that returns a value read from a device, not a status, even where it is 32 bits.
template <FOUNDATION_SERVICE Service, typename Result, typename... Arguments>
VOID FillValue(Result(EFIAPI *&Slot)(Arguments...)) {
  Slot = Unsupported<Service, false, Result, Arguments...>;
}

// No I/O or PCI configuration space is given to a PEIM: every access through these PPIs is
// recorded under the slot that points to them.
VOID FillCpuIo(EFI_PEI_CPU_IO_PPI *CpuIo) {
  constexpr FOUNDATION_SERVICE S = FOUNDATION_SERVICE::CpuIo;
  Fill<S>(CpuIo->Mem.Read);
  Fill<S>(CpuIo->Mem.Write);
  Fill<S>(CpuIo->Io.Read);
  Fill<S>(CpuIo->Io.Write);
  Fill<S>(CpuIo->IoRead8);
  Fill<S>(CpuIo->IoRead16);
  FillValue<S>(CpuIo->IoRead32);
  Fill<S>(CpuIo->IoRead64);
  Fill<S>(CpuIo->IoWrite8);
  Fill<S>(CpuIo->IoWrite16);
  Fill<S>(CpuIo->IoWrite32);
  Fill<S>(CpuIo->IoWrite64);
  Fill<S>(CpuIo->MemRead8);
  Fill<S>(CpuIo->MemRead16);
  FillValue<S>(CpuIo->MemRead32);
  Fill<S>(CpuIo->MemRead64);
  Fill<S>(CpuIo->MemWrite8);
  Fill<S>(CpuIo->MemWrite16);
  Fill<S>(CpuIo->MemWrite32);
  Fill<S>(CpuIo->MemWrite64);
}

VOID FillTable(PEI_FOUNDATION *Self) {
  PEI_FOUNDATION_SERVICES *Table = &Self->Interfaces->Table;
  *Table = {};
  Table->Hdr.Signature = PEI_SERVICES_SIGNATURE;
  Table->Hdr.Revision = (1u << 16) | 70;  // PI 1.7
  Table->Hdr.HeaderSize = sizeof(PEI_FOUNDATION_SERVICES);
  Table->InstallPpi = InstallPpi;
  Table->ReInstallPpi = ReInstallPpi;
  Table->LocatePpi = LocatePpi;
  Table->NotifyPpi = NotifyPpi;
  Table->GetBootMode = GetBootMode;
  Table->SetBootMode = SetBootMode;
  Table->GetHobList = GetHobList;
  Table->CreateHob = CreateHob;
  Fill<FOUNDATION_SERVICE::FfsFindNextVolume>(Table->FfsFindNextVolume);
  Fill<FOUNDATION_SERVICE::FfsFindNextFile>(Table->FfsFindNextFile);
  Fill<FOUNDATION_SERVICE::FfsFindSectionData>(Table->FfsFindSectionData);
  Fill<FOUNDATION_SERVICE::InstallPeiMemory>(Table->InstallPeiMemory);
  Table->AllocatePages = AllocatePages;
  Table->AllocatePool = AllocatePool;
  Table->CopyMem = CopyMem;
  Table->SetMem = SetMem;
  Table->ReportStatusCode = ReportStatusCode;
  Fill<FOUNDATION_SERVICE::ResetSystem>(Table->ResetSystem);
  Table->CpuIo = &Self->Interfaces->CpuIo;
  Table->PciCfg = &Self->Interfaces->PciCfg;
  Fill<FOUNDATION_SERVICE::FfsFindFileByName>(Table->FfsFindFileByName);
  Fill<FOUNDATION_SERVICE::FfsGetFileInfo>(Table->FfsGetFileInfo);
  Fill<FOUNDATION_SERVICE::FfsGetVolumeInfo>(Table->FfsGetVolumeInfo);
  Fill<FOUNDATION_SERVICE::RegisterForShadow>(Table->RegisterForShadow);
  Fill<FOUNDATION_SERVICE::FindSectionData3>(Table->FindSectionData3);
  Fill<FOUNDATION_SERVICE::FfsGetFileInfo2>(Table->FfsGetFileInfo2);
  Fill<FOUNDATION_SERVICE::ResetSystem2>(Table->ResetSystem2);
  Fill<FOUNDATION_SERVICE::FreePages>(Table->FreePages);
  PEI_FOUNDATION_INTERFACES *Interfaces = Self->Interfaces;
  Interfaces->CpuIo = {};
  FillCpuIo(&Interfaces->CpuIo);
  Interfaces->PciCfg = {};
  Fill<FOUNDATION_SERVICE::PciCfg>(Interfaces->PciCfg.Read);
  Fill<FOUNDATION_SERVICE::PciCfg>(Interfaces->PciCfg.Write);
  Fill<FOUNDATION_SERVICE::PciCfg>(Interfaces->PciCfg.Modify);
  Interfaces->VariablePpi.GetVariable = GetVariable;
  Fill<FOUNDATION_SERVICE::GetNextVariableName>(Interfaces->VariablePpi.GetNextVariableName);
  PeiFoundationFillVariable2Ppi(&Interfaces->Variable2Ppi);
}

template <typename FUNCTION>
VOID PublishFunction(PEI_FOUNDATION_PUBLISH Publish, VOID *Context, FUNCTION Function) {
  Publish(Context, reinterpret_cast<UINTN>(Function));
}

}  // namespace
}  // namespace FoundationInternal

using namespace FoundationInternal;

VOID PeiFoundationStart(PEI_FOUNDATION *Foundation, const PEI_FOUNDATION_PORT *Port,
                        const PEI_FOUNDATION_LAYOUT *Layout, PEI_FOUNDATION_INTERFACES *Interfaces,
                        const EFI_PEI_SERVICES **Services, EFI_BOOT_MODE BootMode) {
  PEI_FOUNDATION *Self = Foundation;
  Self->Port = *Port;
  Self->Layout = *Layout;
  Self->Interfaces = Interfaces;
  Self->Services = Services;
  FillTable(Self);
  *Services = reinterpret_cast<const EFI_PEI_SERVICES *>(&Interfaces->Table);
  Self->PpiCount = 0;
  Self->NotifyCount = 0;
  Self->FailCount = 0;
  Self->VariableCount = 0;
  Self->StoreCount = 0;
  Self->Running = FALSE;
  Self->EntryStackTop = 0;
  Self->DeepestStack = 0;
  PeiFoundationForgetEvents(Self);
  EFI_HOB_HANDOFF_INFO_TABLE Table = {};
  Table.Header = {EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE), 0};
  Table.Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  Table.EfiMemoryTop = Layout->MemoryTop;
  Table.EfiMemoryBottom = Layout->MemoryBottom;
  Table.EfiFreeMemoryTop = Layout->MemoryTop;
  CopyBytes(At<VOID>(Self, Layout->HobList), &Table, sizeof(Table));
  Self->HobEnd = Layout->HobList + sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  Self->FreeMemoryTop = Layout->MemoryTop;
  WriteEndHob(Self);
  PeiFoundationSetBootMode(Self, BootMode);
}

// The slots of the table after its header, but the two that point to the Foundation's PPIs
// rather than to a function; then every function of those PPIs and of both variable PPIs.
VOID PeiFoundationPublishEntries(const PEI_FOUNDATION_INTERFACES *Interfaces, PEI_FOUNDATION_PUBLISH Publish,
                                 VOID *Context) {
  const UINT8 *Table = reinterpret_cast<const UINT8 *>(&Interfaces->Table);
  for (UINTN Offset = offsetof(PEI_FOUNDATION_SERVICES, InstallPpi); Offset < sizeof(Interfaces->Table);
       Offset += sizeof(UINTN)) {
    if (Offset == offsetof(PEI_FOUNDATION_SERVICES, CpuIo) || Offset == offsetof(PEI_FOUNDATION_SERVICES, PciCfg)) {
      continue;
    }
    UINTN Slot;
    CopyBytes(&Slot, Table + Offset, sizeof(Slot));
    Publish(Context, Slot);
  }
  const UINT8 *CpuIo = reinterpret_cast<const UINT8 *>(&Interfaces->CpuIo);
  for (UINTN Offset = 0; Offset < sizeof(Interfaces->CpuIo); Offset += sizeof(UINTN)) {
    UINTN Slot;
    CopyBytes(&Slot, CpuIo + Offset, sizeof(Slot));
    Publish(Context, Slot);
  }
  PublishFunction(Publish, Context, Interfaces->PciCfg.Read);
  PublishFunction(Publish, Context, Interfaces->PciCfg.Write);
  PublishFunction(Publish, Context, Interfaces->PciCfg.Modify);
  PublishFunction(Publish, Context, Interfaces->VariablePpi.GetVariable);
  PublishFunction(Publish, Context, Interfaces->VariablePpi.GetNextVariableName);
  PublishFunction(Publish, Context, Interfaces->Variable2Ppi.GetVariable);
  PublishFunction(Publish, Context, Interfaces->Variable2Ppi.NextVariableName);
}

BOOLEAN PeiFoundationFail(PEI_FOUNDATION *Foundation, FOUNDATION_SERVICE Service, EFI_STATUS Status) {
  for (UINT32 Index = 0; Index < Foundation->FailCount; Index++) {
    if (Foundation->Failures[Index].Service != Service) continue;
    Foundation->Failures[Index].Status = Status;
    return TRUE;
  }
  if (Foundation->FailCount == PEI_FOUNDATION_FAIL_LIMIT) return FALSE;
  Foundation->Failures[Foundation->FailCount++] = {Service, Status};
  return TRUE;
}
