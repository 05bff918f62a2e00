// The few processor instructions the emulated-PC test firmware (a test harness, not
// product) needs from C++: port I/O, CR0 and CR2, a TLB entry's invalidation, stopping.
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

[[noreturn]] inline VOID HaltForever() {
  for (;;) __asm__ volatile("cli; hlt");
}
