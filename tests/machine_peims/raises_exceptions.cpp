// A stand-in PEIM that makes the processor raise one exception, chosen by the boot mode it is
// given (so that one image serves every case): a divide error, an alignment check (EFLAGS.AC
// set, which ring 3 may do, and a misaligned read), a breakpoint, an invalid opcode.
#include "pei/pei_services.h"

namespace {

constexpr EFI_BOOT_MODE FIRST_WAY = 0x100;

enum WAY : UINT32 {
  DivideByZero,
  MisalignedWithAlignmentCheck,
  Breakpoint,
  InvalidOpcode,
};

constexpr UINT32 EFLAGS_AC = 1u << 18;

UINT32 DivideBy(UINT32 Divisor) {
  UINT32 Quotient;
  __asm__ volatile("xorl %%edx, %%edx\n\tdivl %2" : "=a"(Quotient) : "a"(1u), "r"(Divisor) : "edx");
  return Quotient;
}

UINT32 ReadMisaligned() {
  UINT32 Words[2] = {0x11223344, 0x55667788};
  UINT32 Value;
  __asm__ volatile(
      "pushfl\n\t"
      "orl %2, (%%esp)\n\t"
      "popfl\n\t"
      "movl 1(%1), %0\n\t"
      "pushfl\n\t"
      "andl %3, (%%esp)\n\t"
      "popfl"
      : "=r"(Value)
      : "r"(Words), "i"(EFLAGS_AC), "i"(~EFLAGS_AC)
      : "memory", "cc");
  return Value;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI StandInEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES **PeiServices) {
  EFI_BOOT_MODE Mode = 0;
  if ((*PeiServices)->GetBootMode(PeiServices, &Mode) != EFI_SUCCESS) return EFI_LOAD_ERROR;
  switch (Mode - FIRST_WAY) {
    case DivideByZero:
      return DivideBy(0);
    case MisalignedWithAlignmentCheck:
      // Should the machine not check alignment, the value read is the entry's status.
      return ReadMisaligned();
    case Breakpoint:
      __asm__ volatile("int3");
      break;
    case InvalidOpcode:
      __asm__ volatile("ud2");
      break;
    default:
      return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}
