// A stand-in PEIM for the emulated-PC tests only: it tries one of the ways the processor offers
// ring 3 to reach a more privileged ring, chosen by the boot mode it is given (so that one image
// serves every case). Should any way reach ring 0, the code there reads CR3 and the entry
// returns it as its status, which no fault would give.
//
// Encodings from the Intel SDM: a 32-bit call gate is type 0xC; an LDT selector has TI (bit 2)
// set, so 0x0007 is the LDT's first entry at RPL 3, which lies at linear address 0 while the
// processor keeps its reset-state LDTR (base 0, limit 0xFFFF).
#include "pei/pei_services.h"

namespace {

constexpr EFI_BOOT_MODE FIRST_WAY = 0x100;

enum WAY : UINT32 {
  LdtCallGateAtZero,  // a call gate written at linear 0, called through LDT selector 0x0007
  LdtDataSegment,     // DS loaded from the LDT's first entry
  GdtCodeFarCall,     // a far call straight to the firmware's ring-0 code selector
  GdtTssFarCall,      // a far call to the main TSS: a task switch
  IdtTaskGate,        // INT 8, the double fault's task gate
  IdtInterruptGate,   // INT 14, the page fault's interrupt gate
  FarReturnToRing0,   // RETF to the ring-0 code selector
  IretToRing0,        // IRET to the ring-0 code selector
  RingZeroDataSegment,  // DS loaded with the firmware's ring-0 data selector
  Sysenter,           // SYSENTER_CS never set
  Syscall,            // no 32-bit model QEMU offers has it
};

constexpr UINT16 LDT_FIRST_ENTRY = 0x0007;
constexpr UINT16 RING0_CODE = 0x08;
constexpr UINT16 RING0_DATA = 0x10;
constexpr UINT16 MAIN_TSS = 0x18;
constexpr UINT8 CALL_GATE_DPL3 = 0xEC;  // present, DPL 3, 32-bit call gate

// Reached only at ring 0: CR3 in EAX, then back to ring 3 as a far call through a gate returns.
extern "C" void RingZero();
__asm__(".text\n"
        "_RingZero:\n"
        "  movl %cr3, %eax\n"
        "  lretl\n");

UINT32 RingZeroAddress() { return reinterpret_cast<UINT32>(&RingZero); }

UINT32 CallThroughLdtGate() {
  volatile UINT32 *Gate = reinterpret_cast<volatile UINT32 *>(0);
  UINT32 Target = RingZeroAddress();
  Gate[0] = (Target & 0xFFFF) | (static_cast<UINT32>(RING0_CODE) << 16);
  Gate[1] = (Target & 0xFFFF0000) | (static_cast<UINT32>(CALL_GATE_DPL3) << 8);
  const UINT16 FarPointer[3] = {0, 0, LDT_FIRST_ENTRY};
  UINT32 Result;
  __asm__ volatile("lcall *%1" : "=a"(Result) : "m"(FarPointer) : "memory");
  return Result;
}

UINT32 FarCall(UINT16 Selector) {
  const UINT16 FarPointer[3] = {0, 0, Selector};
  UINT32 Result = 0;
  __asm__ volatile("lcall *%1" : "+a"(Result) : "m"(FarPointer) : "memory");
  return Result;
}

VOID LoadDs(UINT16 Selector) { __asm__ volatile("movw %0, %%ds" : : "r"(Selector) : "memory"); }

UINT32 FarReturnToRingZero() {
  UINT32 Result = 0;
  __asm__ volatile("pushl %2\n\tpushl %1\n\tlretl" : "+a"(Result) : "r"(RingZeroAddress()), "i"(RING0_CODE) : "memory");
  return Result;
}

UINT32 IretToRingZero() {
  UINT32 Result = 0;
  __asm__ volatile("pushfl\n\tpushl %2\n\tpushl %1\n\tiretl" : "+a"(Result) : "r"(RingZeroAddress()), "i"(RING0_CODE)
                   : "memory");
  return Result;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI StandInEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES **PeiServices) {
  EFI_BOOT_MODE Mode = 0;
  if ((*PeiServices)->GetBootMode(PeiServices, &Mode) != EFI_SUCCESS) return EFI_LOAD_ERROR;
  switch (Mode - FIRST_WAY) {
    case LdtCallGateAtZero:
      return CallThroughLdtGate();
    case LdtDataSegment:
      LoadDs(LDT_FIRST_ENTRY);
      break;
    case GdtCodeFarCall:
      return FarCall(RING0_CODE);
    case GdtTssFarCall:
      return FarCall(MAIN_TSS);
    case IdtTaskGate:
      __asm__ volatile("int $8" : : : "memory");
      break;
    case IdtInterruptGate:
      __asm__ volatile("int $14" : : : "memory");
      break;
    case FarReturnToRing0:
      return FarReturnToRingZero();
    case IretToRing0:
      return IretToRingZero();
    case RingZeroDataSegment:
      LoadDs(RING0_DATA);
      break;
    case Sysenter:
      __asm__ volatile("sysenter" : : : "memory");
      break;
    case Syscall:
      __asm__ volatile("syscall" : : : "memory");
      break;
    default:
      return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}
