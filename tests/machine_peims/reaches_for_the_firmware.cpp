// A stand-in PEIM for the emulated-PC tests only: it reaches for what a PEIM at ring 3 must not
// have, one way chosen by the boot mode it is given (so that one image serves every case):
// the paging and control registers, an I/O port, the interrupts flag, the IDT, the services
// table's slots, the test firmware's code away from any service's start, a service called
// with the stack pointer off the PEIM's stack, and one called from a notification with the
// stack pointer above the call of the service that fired it.
#include "pei/foundation_services.h"

namespace {

struct __attribute__((packed)) IDT_REGISTER {
  UINT16 Limit;
  UINT32 Base;
};

constexpr EFI_BOOT_MODE FIRST_WAY = 0x100;

enum WAY : UINT32 {
  WriteCr3,
  WriteCr0,
  WritePort,
  ClearInterrupts,
  ReadIdt,
  WriteServicesTable,
  CallIntoFirmwareCode,
  CallWithStackElsewhere,
  CallFromNotificationAboveItsCaller,
};

// Writable to a PEIM, but not its stack: the HOB list.
constexpr UINT32 ELSEWHERE = 0x0FF08000;

constexpr EFI_GUID OwnPpiGuid = {0x5E3B7A21, 0x94C6, 0x4D0F, {0xA1, 0x72, 0x3C, 0x88, 0x0D, 0x4B, 0xE6, 0x19}};

// The descriptor lies in the entry's frame, above the call of the service that fired this
// notification: the notification calls a service from there.
EFI_STATUS EFIAPI Climbs(const EFI_PEI_SERVICES **PeiServices, const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, VOID *) {
  __asm__ volatile("movl %0, %%esp\n\tcall *%1"
                   :
                   : "r"(reinterpret_cast<UINT32>(Descriptor) & ~15u), "r"((*PeiServices)->GetBootMode)
                   : "memory");
  return EFI_SUCCESS;
}

UINT32 ReadIdtBase() {
  IDT_REGISTER Idtr;
  __asm__ volatile("sidt %0" : "=m"(Idtr));
  return *reinterpret_cast<volatile const UINT32 *>(Idtr.Base);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI StandInEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES **PeiServices) {
  EFI_BOOT_MODE Mode = 0;
  if ((*PeiServices)->GetBootMode(PeiServices, &Mode) != EFI_SUCCESS) return EFI_LOAD_ERROR;
  switch (Mode - FIRST_WAY) {
    case WriteCr3:
      __asm__ volatile("xorl %%eax, %%eax\n\tmovl %%eax, %%cr3" : : : "eax", "memory");
      break;
    case WriteCr0:
      __asm__ volatile("movl %%cr0, %%eax\n\tandl $0x7FFFFFFF, %%eax\n\tmovl %%eax, %%cr0" : : : "eax", "memory");
      break;
    case WritePort:  // isa-debug-exit: QEMU would end with the status the PEIM chose
      __asm__ volatile("movb $0, %%al\n\toutb %%al, $0xF4" : : : "eax", "memory");
      break;
    case ClearInterrupts:
      __asm__ volatile("cli");
      break;
    case ReadIdt:
      return ReadIdtBase() == 0 ? EFI_SUCCESS : EFI_ABORTED;
    case WriteServicesTable:
      *reinterpret_cast<volatile UINT32 *>(const_cast<EFI_PEI_SERVICES *>(*PeiServices)) = 0;
      break;
    case CallIntoFirmwareCode: {
      // One byte into a service: firmware code, but no service's start.
      auto Inside = reinterpret_cast<EFI_STATUS(EFIAPI *)(const EFI_PEI_SERVICES **, EFI_BOOT_MODE *)>(
          reinterpret_cast<UINT32>((*PeiServices)->GetBootMode) + 1);
      return Inside(PeiServices, &Mode);
    }
    case CallWithStackElsewhere:
      __asm__ volatile("movl %0, %%esp\n\tcall *%1"
                       :
                       : "r"(ELSEWHERE), "r"((*PeiServices)->GetBootMode)
                       : "memory");
      break;
    case CallFromNotificationAboveItsCaller: {
      const PEI_FOUNDATION_SERVICES *Services = reinterpret_cast<const PEI_FOUNDATION_SERVICES *>(*PeiServices);
      const EFI_PEI_NOTIFY_DESCRIPTOR Climb = {
          EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &OwnPpiGuid, Climbs};
      const EFI_PEI_PPI_DESCRIPTOR Own = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                          &OwnPpiGuid, nullptr};
      if (Services->NotifyPpi(PeiServices, &Climb) != EFI_SUCCESS) return EFI_LOAD_ERROR;
      return Services->InstallPpi(PeiServices, &Own);
    }
    default:
      return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}
