// The GDT, TSSs and IDT of the emulated-PC test firmware (a test harness, not product), built
// in RAM: exceptions 0-31 reach MachineException, and the double fault a task of its own.
#pragma once

#include "records/base_types.h"

inline constexpr UINT16 MACHINE_CODE_SELECTOR = 0x08;
inline constexpr UINT16 MACHINE_DATA_SELECTOR = 0x10;
inline constexpr UINT16 MACHINE_MAIN_TSS_SELECTOR = 0x18;
inline constexpr UINT16 MACHINE_DOUBLE_FAULT_TSS_SELECTOR = 0x20;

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

// What the exception stubs of start.S leave on the stack.
struct MACHINE_EXCEPTION_FRAME {
  UINT32 Vector;
  UINT32 ErrorCode;
  UINT32 Eip;
  UINT32 Cs;
  UINT32 Eflags;
};
static_assert(sizeof(MACHINE_EXCEPTION_FRAME) == 20);

// Builds the tables at MACHINE_DESCRIPTORS and loads them; the double-fault task runs on
// MACHINE_DOUBLE_FAULT_STACK with PageDirectory in CR3.
VOID MachineInstallDescriptors(UINT32 PageDirectory);
