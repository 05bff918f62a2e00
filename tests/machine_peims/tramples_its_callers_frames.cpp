// A stand-in PEIM whose notification writes over the stack above its own frame, where on a
// board the frames of the service that fired it lie: it registers the notification and
// installs its PPI, and the notification, called from inside InstallPpi, fills 0x200 bytes
// above its arguments with 0xCC. Whatever the Foundation keeps there is its own to lose; the
// platform's frames must not be there to lose.
#include "pei/foundation_services.h"

namespace {

constexpr EFI_GUID StandInPpiGuid = {0x6E2D4C1B, 0x8A3F, 0x4B5E, {0x9C, 0x7D, 0x1E, 0x2F, 0x3A, 0x4B, 0x5C, 0x6D}};
constexpr UINT32 Interface = 1;

const EFI_PEI_PPI_DESCRIPTOR Ppi = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                    &StandInPpiGuid, const_cast<UINT32 *>(&Interface)};

EFI_STATUS EFIAPI Notified(const EFI_PEI_SERVICES **PeiServices, const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor,
                           VOID *Found) {
  // Past its return address and its three arguments.
  volatile UINT8 *Above = reinterpret_cast<volatile UINT8 *>(&Found) + sizeof(Found);
  for (UINT32 Index = 0; Index < 0x200; Index++) Above[Index] = 0xCC;
  (void)PeiServices;
  (void)Descriptor;
  return EFI_SUCCESS;
}

const EFI_PEI_NOTIFY_DESCRIPTOR Notification = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &StandInPpiGuid, Notified};

}  // namespace

extern "C" EFI_STATUS EFIAPI StandInEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES **PeiServices) {
  const PEI_FOUNDATION_SERVICES *Services = reinterpret_cast<const PEI_FOUNDATION_SERVICES *>(*PeiServices);
  if (Services->NotifyPpi(PeiServices, &Notification) != EFI_SUCCESS) return EFI_LOAD_ERROR;
  return Services->InstallPpi(PeiServices, &Ppi);
}
