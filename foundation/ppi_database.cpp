// The PPI database: the descriptors PEIMs installed, in the order they were installed, the
// notifications registered on them, and the services that install, reinstall, locate and
// notify.
#include "foundation/foundation_internal.h"

#include "records/guid.h"

namespace FoundationInternal {
namespace {

// An installed descriptor's GUID against one the platform itself gives.
BOOLEAN InstalledAs(const PEI_FOUNDATION *Self, const EFI_PEI_PPI_DESCRIPTOR *Installed, const EFI_GUID *Guid) {
  const EFI_GUID *Own = Peek(Self, Installed).Guid;
  Reach(Self, Own, sizeof(EFI_GUID), FALSE);
  return CompareGuid(Own, Guid);
}

BOOLEAN IsPpi(const EFI_PEI_PPI_DESCRIPTOR &Descriptor) {
  return (Descriptor.Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) != 0 && Descriptor.Guid != nullptr;
}

BOOLEAN IsNotification(const EFI_PEI_NOTIFY_DESCRIPTOR &Descriptor) {
  return (Descriptor.Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES) != 0 && Descriptor.Guid != nullptr &&
         Descriptor.Notify != nullptr;
}

BOOLEAN Last(UINTN Flags) { return (Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0; }

// The entries of a PPI or notification list, up to the one that ends it; 0 for a list with
// an entry that is not one, or longer than any list the Foundation takes.
template <typename DESCRIPTOR>
UINT32 ListLength(const PEI_FOUNDATION *Self, const DESCRIPTOR *List, BOOLEAN (*Valid)(const DESCRIPTOR &)) {
  UINT32 Count = 0;
  for (const DESCRIPTOR *Entry = List;; Entry++) {
    DESCRIPTOR Read = Peek(Self, Entry);
    // Could the list never end? It is cut at LIST_LIMIT entries, each read past the guard.
    if (!Valid(Read) || ++Count > LIST_LIMIT) return 0;
    if (Last(Read.Flags)) return Count;
  }
}

VOID NotifyInstalled(PEI_FOUNDATION *Self, const EFI_PEI_PPI_DESCRIPTOR *Descriptor) {
  // A copy of the registrations: a callback may register more of its own.
  const EFI_PEI_NOTIFY_DESCRIPTOR *Registered[PEI_FOUNDATION_NOTIFY_LIMIT];
  UINT32 Count = Self->NotifyCount;
  for (UINT32 Index = 0; Index < Count; Index++) Registered[Index] = Self->Notifications[Index];
  for (UINT32 Index = 0; Index < Count; Index++) {
    EFI_PEI_NOTIFY_DESCRIPTOR Notification = Peek(Self, Registered[Index]);
    EFI_PEI_PPI_DESCRIPTOR Installed = Peek(Self, Descriptor);
    if (SameGuid(Self, Notification.Guid, Installed.Guid)) {
      Self->Port.CallNotify(Self->Port.Context, Notification.Notify, Self->Services, Registered[Index], Installed.Ppi);
    }
  }
}

EFI_STATUS ReinstallInDatabase(PEI_FOUNDATION *Self, const EFI_PEI_PPI_DESCRIPTOR *OldPpi,
                               const EFI_PEI_PPI_DESCRIPTOR *NewPpi) {
  // Could either descriptor be missing, or the new one not a PPI?
  if (OldPpi == nullptr || NewPpi == nullptr || !IsPpi(Peek(Self, NewPpi))) return EFI_INVALID_PARAMETER;
  for (UINT32 Index = 0; Index < Self->PpiCount; Index++) {
    if (Self->Ppis[Index] != OldPpi) continue;
    Self->Ppis[Index] = NewPpi;
    NotifyInstalled(Self, NewPpi);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// A notification registered for a PPI already installed fires at once; one registered
// before fires when the PPI is installed.
EFI_STATUS NotifyInDatabase(PEI_FOUNDATION *Self, const EFI_PEI_NOTIFY_DESCRIPTOR *List) {
  UINT32 Count = List == nullptr ? 0 : ListLength(Self, List, IsNotification);
  // Could the list be empty, or hold an entry that is no notification?
  if (Count == 0) return EFI_INVALID_PARAMETER;
  // Could the registrations run past the table? Measured from the room left.
  if (Count > PEI_FOUNDATION_NOTIFY_LIMIT - Self->NotifyCount) return EFI_OUT_OF_RESOURCES;
  for (UINT32 Index = 0; Index < Count; Index++) {
    Self->Notifications[Self->NotifyCount++] = &List[Index];
    // A copy of the database: a callback may install PPIs of its own.
    const EFI_PEI_PPI_DESCRIPTOR *Installed[PEI_FOUNDATION_PPI_LIMIT];
    UINT32 Ppis = Self->PpiCount;
    for (UINT32 Ppi = 0; Ppi < Ppis; Ppi++) Installed[Ppi] = Self->Ppis[Ppi];
    for (UINT32 Ppi = 0; Ppi < Ppis; Ppi++) {
      EFI_PEI_NOTIFY_DESCRIPTOR Notification = Peek(Self, &List[Index]);
      EFI_PEI_PPI_DESCRIPTOR Descriptor = Peek(Self, Installed[Ppi]);
      if (SameGuid(Self, Descriptor.Guid, Notification.Guid)) {
        Self->Port.CallNotify(Self->Port.Context, Notification.Notify, Self->Services, &List[Index], Descriptor.Ppi);
      }
    }
  }
  return EFI_SUCCESS;
}

}  // namespace

BOOLEAN SameGuid(const PEI_FOUNDATION *Self, const EFI_GUID *A, const EFI_GUID *B) {
  Reach(Self, A, sizeof(EFI_GUID), FALSE);
  Reach(Self, B, sizeof(EFI_GUID), FALSE);
  return CompareGuid(A, B);
}

EFI_STATUS EFIAPI InstallPpi(const EFI_PEI_SERVICES **PeiServices, const EFI_PEI_PPI_DESCRIPTOR *PpiList) {
  PEI_FOUNDATION *Self = OpenService(PeiServices, &PeiServices);
  AddPointer(Self, FOUNDATION_FIELD::PpiList, PpiList);
  // Each GUID of the list, up to the one that ends it, as far as it can be read.
  for (UINT32 Index = 0; PpiList != nullptr && Index < 16; Index++) {
    EFI_PEI_PPI_DESCRIPTOR Entry = Peek(Self, &PpiList[Index]);
    if (Entry.Guid != nullptr) AddGuid(Self, FOUNDATION_FIELD::Guid, Entry.Guid);
    if (Last(Entry.Flags)) break;
  }
  constexpr FOUNDATION_SERVICE Service = FOUNDATION_SERVICE::InstallPpi;
  UINT32 Call = PeiFoundationTraceCall(Self, Service);
  EFI_STATUS Status;
  if (Injected(Self, Service, &Status)) return PeiFoundationFinish(Self, Call, Service, Status);
  Status = PeiFoundationInstallPpi(Self, PpiList);
  return FinishAfterCallbacks(Self, Call, Service, EFI_ERROR(Status) ? Status : SuccessOrWarning(Self, Service));
}

EFI_STATUS EFIAPI ReInstallPpi(const EFI_PEI_SERVICES **PeiServices, const EFI_PEI_PPI_DESCRIPTOR *OldPpi,
                               const EFI_PEI_PPI_DESCRIPTOR *NewPpi) {
  PEI_FOUNDATION *Self = OpenService(PeiServices, &PeiServices);
  AddPointer(Self, FOUNDATION_FIELD::OldPpi, OldPpi);
  AddPointer(Self, FOUNDATION_FIELD::NewPpi, NewPpi);
  constexpr FOUNDATION_SERVICE Service = FOUNDATION_SERVICE::ReInstallPpi;
  UINT32 Call = PeiFoundationTraceCall(Self, Service);
  EFI_STATUS Status;
  if (Injected(Self, Service, &Status)) return PeiFoundationFinish(Self, Call, Service, Status);
  Status = ReinstallInDatabase(Self, OldPpi, NewPpi);
  return FinishAfterCallbacks(Self, Call, Service, EFI_ERROR(Status) ? Status : SuccessOrWarning(Self, Service));
}

EFI_STATUS EFIAPI NotifyPpi(const EFI_PEI_SERVICES **PeiServices, const EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList) {
  PEI_FOUNDATION *Self = OpenService(PeiServices, &PeiServices);
  AddPointer(Self, FOUNDATION_FIELD::NotifyList, NotifyList);
  const EFI_GUID *Guid = NotifyList == nullptr ? nullptr : Peek(Self, NotifyList).Guid;
  if (Guid != nullptr) AddGuid(Self, FOUNDATION_FIELD::Guid, Guid);
  constexpr FOUNDATION_SERVICE Service = FOUNDATION_SERVICE::NotifyPpi;
  UINT32 Call = PeiFoundationTraceCall(Self, Service);
  EFI_STATUS Status;
  if (Injected(Self, Service, &Status)) return PeiFoundationFinish(Self, Call, Service, Status);
  // The status is settled before any callback runs, so the record reads in call order.
  PeiFoundationFinish(Self, Call, Service, EFI_SUCCESS);
  Status = NotifyInDatabase(Self, NotifyList);
  return FinishAfterCallbacks(Self, Call, Service, EFI_ERROR(Status) ? Status : SuccessOrWarning(Self, Service));
}

EFI_STATUS EFIAPI LocatePpi(const EFI_PEI_SERVICES **PeiServices, const EFI_GUID *Guid, UINTN Instance,
                            EFI_PEI_PPI_DESCRIPTOR **Descriptor, VOID **Ppi) {
  PEI_FOUNDATION *Self = OpenService(PeiServices, &PeiServices);
  AddGuid(Self, FOUNDATION_FIELD::Guid, Guid);
  AddNumber(Self, FOUNDATION_FIELD::Instance, FOUNDATION_VALUE_KIND::Count, Instance);
  constexpr FOUNDATION_SERVICE Service = FOUNDATION_SERVICE::LocatePpi;
  UINT32 Call = PeiFoundationTraceCall(Self, Service);
  EFI_STATUS Status;
  if (Injected(Self, Service, &Status)) return PeiFoundationFinish(Self, Call, Service, Status);
  // Could the PEIM have named no GUID, or given nowhere to write the interface?
  if (Guid == nullptr || Ppi == nullptr) return PeiFoundationFinish(Self, Call, Service, EFI_INVALID_PARAMETER);
  UINTN Seen = 0;
  for (UINT32 Index = 0; Index < Self->PpiCount; Index++) {
    const EFI_PEI_PPI_DESCRIPTOR *Installed = Self->Ppis[Index];
    EFI_PEI_PPI_DESCRIPTOR Read = Peek(Self, Installed);
    if (!SameGuid(Self, Read.Guid, Guid) || Seen++ != Instance) continue;
    Poke(Self, Ppi, Read.Ppi);
    if (Descriptor != nullptr) Poke(Self, Descriptor, const_cast<EFI_PEI_PPI_DESCRIPTOR *>(Installed));
    return PeiFoundationFinish(Self, Call, Service, SuccessOrWarning(Self, Service));
  }
  return PeiFoundationFinish(Self, Call, Service, EFI_NOT_FOUND);
}

}  // namespace FoundationInternal

using namespace FoundationInternal;

// The whole list is checked before any of it is installed.
EFI_STATUS PeiFoundationInstallPpi(PEI_FOUNDATION *Foundation, const EFI_PEI_PPI_DESCRIPTOR *List) {
  UINT32 Count = List == nullptr ? 0 : ListLength(Foundation, List, IsPpi);
  // Could the list be empty, or hold an entry that is no PPI?
  if (Count == 0) return EFI_INVALID_PARAMETER;
  // Could the list run past the database? Measured from the room left.
  if (Count > PEI_FOUNDATION_PPI_LIMIT - Foundation->PpiCount) return EFI_OUT_OF_RESOURCES;
  for (UINT32 Index = 0; Index < Count; Index++) {
    Foundation->Ppis[Foundation->PpiCount++] = &List[Index];
    NotifyInstalled(Foundation, &List[Index]);
  }
  return EFI_SUCCESS;
}

VOID PeiFoundationRemovePpi(PEI_FOUNDATION *Foundation, const EFI_GUID *Guid) {
  UINT32 Kept = 0;
  for (UINT32 Index = 0; Index < Foundation->PpiCount; Index++) {
    if (!InstalledAs(Foundation, Foundation->Ppis[Index], Guid)) Foundation->Ppis[Kept++] = Foundation->Ppis[Index];
  }
  Foundation->PpiCount = Kept;
}

BOOLEAN PeiFoundationPpiInstalled(const PEI_FOUNDATION *Foundation, const EFI_GUID *Guid) {
  for (UINT32 Index = 0; Index < Foundation->PpiCount; Index++) {
    if (InstalledAs(Foundation, Foundation->Ppis[Index], Guid)) return TRUE;
  }
  return FALSE;
}
