// A stand-in PEIM for the PPI services: it registers a notification for a PPI of its own,
// installs the PPI, reinstalls it with a second interface, and looks it up; the callback
// looks the PPI up each time it fires, so the records show every notification. Built as an
// IA32 image for the emulated PC and into the host's test, so that both runs can be compared.
#include "pei/foundation_services.h"

namespace {

constexpr EFI_GUID StandInPpiGuid = {0x3C1A2F4E, 0x5B6D, 0x4E7F, {0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8}};
constexpr UINT32 FirstInterface = 1;
constexpr UINT32 SecondInterface = 2;

const EFI_PEI_PPI_DESCRIPTOR First = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                      &StandInPpiGuid, const_cast<UINT32 *>(&FirstInterface)};
const EFI_PEI_PPI_DESCRIPTOR Second = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                       &StandInPpiGuid, const_cast<UINT32 *>(&SecondInterface)};

// Each notification looks the PPI up, so that the records show when it fired.
EFI_STATUS EFIAPI Notified(const EFI_PEI_SERVICES **PeiServices, const EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *) {
  VOID *Found = nullptr;
  return (*PeiServices)->LocatePpi(PeiServices, &StandInPpiGuid, 0, nullptr, &Found);
}

const EFI_PEI_NOTIFY_DESCRIPTOR Notification = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &StandInPpiGuid, Notified};

}  // namespace

extern "C" EFI_STATUS EFIAPI StandInEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES **PeiServices) {
  const PEI_FOUNDATION_SERVICES *Services = reinterpret_cast<const PEI_FOUNDATION_SERVICES *>(*PeiServices);
  if (Services->NotifyPpi(PeiServices, &Notification) != EFI_SUCCESS) return EFI_LOAD_ERROR;
  if (Services->InstallPpi(PeiServices, &First) != EFI_SUCCESS) return EFI_LOAD_ERROR;
  if (Services->ReInstallPpi(PeiServices, &First, &Second) != EFI_SUCCESS) return EFI_LOAD_ERROR;
  // Reinstalled in place: one instance, the second interface; the first is no longer there.
  VOID *Found = nullptr;
  if (Services->LocatePpi(PeiServices, &StandInPpiGuid, 0, nullptr, &Found) != EFI_SUCCESS) return EFI_NOT_FOUND;
  if (*static_cast<const UINT32 *>(Found) != SecondInterface) return EFI_INCOMPATIBLE_VERSION;
  if (Services->LocatePpi(PeiServices, &StandInPpiGuid, 1, nullptr, &Found) != EFI_NOT_FOUND) return EFI_ABORTED;
  if (Services->ReInstallPpi(PeiServices, &First, &Second) != EFI_NOT_FOUND) return EFI_ABORTED;
  return EFI_SUCCESS;
}
