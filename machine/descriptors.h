// The GDT, TSSs and IDT of the emulated-PC test firmware (a test harness, not product), built
// in RAM: exceptions 0-31 reach MachineException, and the double fault a task of its own; flat
// segments for ring 0 and for the PEIMs, which run at ring 3.
#pragma once

#include "records/base_types.h"

inline constexpr UINT16 MACHINE_CODE_SELECTOR = 0x08;
inline constexpr UINT16 MACHINE_DATA_SELECTOR = 0x10;
inline constexpr UINT16 MACHINE_MAIN_TSS_SELECTOR = 0x18;
inline constexpr UINT16 MACHINE_DOUBLE_FAULT_TSS_SELECTOR = 0x20;
// Ring 3's, with RPL 3 (start.S has the same values).
inline constexpr UINT16 MACHINE_USER_CODE_SELECTOR = 0x2B;
inline constexpr UINT16 MACHINE_USER_DATA_SELECTOR = 0x33;

// The 32-bit task-state segment, as the manuals lay it out.
struct MACHINE_TSS {
  UINT16 PreviousTaskLink;
  UINT16 Reserved0;
  UINT32 Esp0;
  UINT32 Ss0;
  UINT32 Esp1;
  UINT32 Ss1;
  UINT32 Esp2;
  UINT32 Ss2;
  UINT32 Cr3;
  UINT32 Eip;
  UINT32 Eflags;
  UINT32 Eax;
  UINT32 Ecx;
  UINT32 Edx;
  UINT32 Ebx;
  UINT32 Esp;
  UINT32 Ebp;
  UINT32 Esi;
  UINT32 Edi;
  UINT32 Es;
  UINT32 Cs;
  UINT32 Ss;
  UINT32 Ds;
  UINT32 Fs;
  UINT32 Gs;
  UINT32 LdtSelector;
  UINT16 Trap;
  UINT16 IoMapBase;
};
static_assert(sizeof(MACHINE_TSS) == 104);
static_assert(offsetof(MACHINE_TSS, Cr3) == 28 && offsetof(MACHINE_TSS, Eip) == 32 && offsetof(MACHINE_TSS, Esp) == 56);
static_assert(offsetof(MACHINE_TSS, Es) == 72 && offsetof(MACHINE_TSS, LdtSelector) == 96 &&
              offsetof(MACHINE_TSS, IoMapBase) == 102);

// What the exception stubs of start.S leave on the stack: the general registers as PUSHAD
// pushes them, the vector, the error code (0 where the CPU pushes none), then what the CPU
// pushed. UserEsp and UserSs are there only for a fault from ring 3 (Cs's low bits 3).
struct MACHINE_EXCEPTION_FRAME {
  UINT32 Edi;
  UINT32 Esi;
  UINT32 Ebp;
  UINT32 PushedEsp;
  UINT32 Ebx;
  UINT32 Edx;
  UINT32 Ecx;
  UINT32 Eax;
  UINT32 Vector;
  UINT32 ErrorCode;
  UINT32 Eip;
  UINT32 Cs;
  UINT32 Eflags;
  UINT32 UserEsp;
  UINT32 UserSs;
};
static_assert(sizeof(MACHINE_EXCEPTION_FRAME) == 60 && offsetof(MACHINE_EXCEPTION_FRAME, Vector) == 32);

constexpr BOOLEAN MachineFromRing3(const MACHINE_EXCEPTION_FRAME &Frame) { return (Frame.Cs & 3) == 3; }

// Builds the tables at MACHINE_DESCRIPTORS and MACHINE_IDT and loads them; a fault from ring 3
// arrives on MACHINE_TRAP_STACK, and the double-fault task runs on MACHINE_DOUBLE_FAULT_STACK
// with DirectoryPointers (the page-directory-pointer table) in CR3.
VOID MachineInstallDescriptors(UINT32 DirectoryPointers);
