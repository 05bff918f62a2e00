// A stand-in PEIM that writes a few instructions into memory it may write and calls them, one
// place chosen by the boot mode it is given (so that one image serves every case): its own
// stack, a HOB it created, pool, and pages it allocated. None of them holds code on any
// machine, so the call is a page fault on an instruction fetch at the first byte written;
// should one run, the entry returns the value the instructions load.
#include "pei/foundation_services.h"
#include "records/hob.h"

namespace {

constexpr EFI_BOOT_MODE FIRST_WAY = 0x100;

enum WAY : UINT32 {
  FromTheStack,
  FromAHob,
  FromPool,
  FromPages,
};

// mov eax, 0x5A5A5A5A; ret
constexpr UINT8 CODE[] = {0xB8, 0x5A, 0x5A, 0x5A, 0x5A, 0xC3};
constexpr UINT16 HOB_HEADER = 8;

using RAN = EFI_STATUS(EFIAPI *)();

EFI_STATUS Run(volatile UINT8 *At) {
  for (UINT32 Index = 0; Index < sizeof(CODE); Index++) At[Index] = CODE[Index];
  return reinterpret_cast<RAN>(const_cast<UINT8 *>(At))();
}

}  // namespace

extern "C" EFI_STATUS EFIAPI StandInEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES **PeiServices) {
  const PEI_FOUNDATION_SERVICES *Services = reinterpret_cast<const PEI_FOUNDATION_SERVICES *>(*PeiServices);
  EFI_BOOT_MODE Mode = 0;
  if (Services->GetBootMode(PeiServices, &Mode) != EFI_SUCCESS) return EFI_LOAD_ERROR;
  switch (Mode - FIRST_WAY) {
    case FromTheStack: {
      volatile UINT8 Code[16];
      return Run(Code);
    }
    case FromAHob: {
      VOID *Hob = nullptr;
      if (Services->CreateHob(PeiServices, EFI_HOB_TYPE_GUID_EXTENSION, HOB_HEADER + 16, &Hob) != EFI_SUCCESS) {
        return EFI_LOAD_ERROR;
      }
      return Run(static_cast<UINT8 *>(Hob) + HOB_HEADER);
    }
    case FromPool: {
      VOID *Pool = nullptr;
      if (Services->AllocatePool(PeiServices, 16, &Pool) != EFI_SUCCESS) return EFI_LOAD_ERROR;
      return Run(static_cast<UINT8 *>(Pool));
    }
    case FromPages: {
      EFI_PHYSICAL_ADDRESS Pages = 0;
      if (Services->AllocatePages(PeiServices, EfiBootServicesData, 1, &Pages) != EFI_SUCCESS) return EFI_LOAD_ERROR;
      return Run(reinterpret_cast<UINT8 *>(static_cast<UINT32>(Pages)));
    }
    default:
      return EFI_UNSUPPORTED;
  }
}
