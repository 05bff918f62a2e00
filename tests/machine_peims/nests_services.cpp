// A stand-in PEIM that spends what a service uses on its behalf, one way chosen by the boot
// mode it is given (so that one image serves every case): a notification on its own PPI that
// reinstalls the PPI without end, with its stack pointer set back to one place each time, or
// with its stack growing as any recursion's would; and a service called with the stack pointer
// in the top 4 or 8 bytes of the PEIM's stack, where no services pointer lies above it.
#include "pei/foundation_services.h"

namespace {

constexpr EFI_BOOT_MODE FIRST_WAY = 0x100;

enum WAY : UINT32 {
  ReinstallsAtOnePlace,
  ReinstallsGrowingTheStack,
  CallsFromTheTop4Bytes,
  CallsFromTheTop8Bytes,
  RecursesWithServices,  // a service called at every level of a recursion without end
};

constexpr EFI_GUID OwnPpiGuid = {0x7A4C0E93, 0x2B61, 0x4F85, {0x9D, 0x3E, 0x51, 0xC2, 0x08, 0xF7, 0x6B, 0xA4}};

// What the notification reinstalls, in the entry's frame; the notification finds it from its
// own descriptor, which lies just before it.
struct OWN_PPIS {
  EFI_PEI_NOTIFY_DESCRIPTOR Notify;
  EFI_PEI_PPI_DESCRIPTOR Ppi;
  UINT32 StackPlace;  // where ReinstallsAtOnePlace sets its stack pointer, 0 for the other way
};

EFI_STATUS Reinstall(const EFI_PEI_SERVICES **PeiServices, const OWN_PPIS *Own) {
  const PEI_FOUNDATION_SERVICES *Services = reinterpret_cast<const PEI_FOUNDATION_SERVICES *>(*PeiServices);
  return Services->ReInstallPpi(PeiServices, &Own->Ppi, &Own->Ppi);
}

EFI_STATUS EFIAPI Reinstalls(const EFI_PEI_SERVICES **PeiServices, const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor,
                             VOID *) {
  const OWN_PPIS *Own = reinterpret_cast<const OWN_PPIS *>(Descriptor);
  if (Own->StackPlace == 0) return Reinstall(PeiServices, Own);
  // The arguments pushed at one place of the stack each time, whatever the depth.
  const PEI_FOUNDATION_SERVICES *Services = reinterpret_cast<const PEI_FOUNDATION_SERVICES *>(*PeiServices);
  __asm__ volatile(
      "movl %0, %%esp\n\t"
      "pushl %3\n\t"
      "pushl %3\n\t"
      "pushl %1\n\t"
      "call *%2"
      :
      : "r"(Own->StackPlace), "r"(PeiServices), "r"(Services->ReInstallPpi), "r"(&Own->Ppi)
      : "memory");
  return EFI_SUCCESS;
}

EFI_STATUS NotifyAndInstall(const EFI_PEI_SERVICES **PeiServices, BOOLEAN AtOnePlace) {
  const PEI_FOUNDATION_SERVICES *Services = reinterpret_cast<const PEI_FOUNDATION_SERVICES *>(*PeiServices);
  OWN_PPIS Own = {{EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &OwnPpiGuid,
                   Reinstalls},
                  {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &OwnPpiGuid, nullptr},
                  0};
  // Well below this frame, so that each notification's own call lies above it.
  if (AtOnePlace) Own.StackPlace = (reinterpret_cast<UINT32>(&Own) - 0x800) & ~15u;
  if (Services->NotifyPpi(PeiServices, &Own.Notify) != EFI_SUCCESS) return EFI_LOAD_ERROR;
  if (Services->InstallPpi(PeiServices, &Own.Ppi) != EFI_SUCCESS) return EFI_LOAD_ERROR;
  return Reinstall(PeiServices, &Own);
}

// The top of the PEIM's stack, from where the entry's call left its arguments: the
// services pointer, 16 bytes below a 16-byte boundary, as every Foundation here calls an entry.
EFI_STATUS CallFromTheTop(const EFI_PEI_SERVICES **PeiServices, const EFI_PEI_SERVICES ***Arguments, UINT32 Bytes) {
  UINT32 Top = (reinterpret_cast<UINT32>(Arguments) & ~15u) + 16;
  __asm__ volatile("movl %0, %%esp\n\tcall *%1" : : "r"(Top - Bytes + 4), "r"((*PeiServices)->GetBootMode) : "memory");
  return EFI_SUCCESS;
}

// Each level keeps a frame and calls a service, so that no level is a tail call.
[[gnu::noinline]] EFI_STATUS Recurse(const EFI_PEI_SERVICES **PeiServices, UINT32 Depth) {
  volatile UINT32 Frame[8] = {Depth};
  EFI_BOOT_MODE Mode = 0;
  if ((*PeiServices)->GetBootMode(PeiServices, &Mode) != EFI_SUCCESS) return EFI_LOAD_ERROR;
  return Recurse(PeiServices, Depth + 1) + Frame[0];
}

}  // namespace

extern "C" EFI_STATUS EFIAPI StandInEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES **PeiServices) {
  EFI_BOOT_MODE Mode = 0;
  if ((*PeiServices)->GetBootMode(PeiServices, &Mode) != EFI_SUCCESS) return EFI_LOAD_ERROR;
  switch (Mode - FIRST_WAY) {
    case ReinstallsAtOnePlace:
      return NotifyAndInstall(PeiServices, TRUE);
    case ReinstallsGrowingTheStack:
      return NotifyAndInstall(PeiServices, FALSE);
    case CallsFromTheTop4Bytes:
      return CallFromTheTop(PeiServices, &PeiServices, 4);
    case CallsFromTheTop8Bytes:
      return CallFromTheTop(PeiServices, &PeiServices, 8);
    case RecursesWithServices:
      return Recurse(PeiServices, 0);
    default:
      return EFI_UNSUPPORTED;
  }
}
