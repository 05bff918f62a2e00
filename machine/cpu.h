// The few processor instructions the emulated-PC test firmware (a test harness, not
// product) needs from C++: port I/O, CR0 and CR2, a TLB entry's invalidation, CPUID, stopping.
#pragma once

#include "records/base_types.h"

inline VOID IoWrite8(UINT16 Port, UINT8 Value) {
  __asm__ volatile("outb %0, %1" : : "a"(Value), "Nd"(Port) : "memory");
}

inline VOID IoWrite16(UINT16 Port, UINT16 Value) {
  __asm__ volatile("outw %0, %1" : : "a"(Value), "Nd"(Port) : "memory");
}

inline VOID IoWrite32(UINT16 Port, UINT32 Value) {
  __asm__ volatile("outl %0, %1" : : "a"(Value), "Nd"(Port) : "memory");
}

inline UINT8 IoRead8(UINT16 Port) {
  UINT8 Value;
  __asm__ volatile("inb %1, %0" : "=a"(Value) : "Nd"(Port) : "memory");
  return Value;
}

inline UINT32 ReadCr2() {
  UINT32 Value;
  __asm__ volatile("movl %%cr2, %0" : "=r"(Value));
  return Value;
}

inline UINT32 ReadCr0() {
  UINT32 Value;
  __asm__ volatile("movl %%cr0, %0" : "=r"(Value));
  return Value;
}

inline VOID InvalidatePage(UINT32 Address) {
  __asm__ volatile("invlpg (%0)" : : "r"(Address) : "memory");
}

struct CPUID_REGISTERS {
  UINT32 Eax;
  UINT32 Ebx;
  UINT32 Ecx;
  UINT32 Edx;
};

inline CPUID_REGISTERS Cpuid(UINT32 Leaf) {
  CPUID_REGISTERS Registers;
  __asm__ volatile("cpuid"
                   : "=a"(Registers.Eax), "=b"(Registers.Ebx), "=c"(Registers.Ecx), "=d"(Registers.Edx)
                   : "a"(Leaf), "c"(0));
  return Registers;
}

// Whether the processor has PAE paging (CPUID 1, EDX bit 6) and the no-execute bit (CPUID
// 0x80000001, EDX bit 20; the extended leaf exists only where 0x80000000 says so), which the
// harness's paging needs: without the second, EFER.NXE cannot be set.
inline BOOLEAN CpuHasNoExecutePaging() {
  constexpr UINT32 PAE = 1u << 6;
  constexpr UINT32 NO_EXECUTE = 1u << 20;
  constexpr UINT32 EXTENDED_FEATURES = 0x80000001;
  if ((Cpuid(1).Edx & PAE) == 0) return FALSE;
  if (Cpuid(0x80000000).Eax < EXTENDED_FEATURES) return FALSE;
  return (Cpuid(EXTENDED_FEATURES).Edx & NO_EXECUTE) != 0;
}

[[noreturn]] inline VOID HaltForever() {
  for (;;) __asm__ volatile("cli; hlt");
}
