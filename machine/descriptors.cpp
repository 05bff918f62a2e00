// The descriptor tables of the emulated-PC test firmware (a test harness, not product). The
// boot GDT lives in the flash's top page, which a scenario may map to RAM; these tables live
// in the harness's own memory, and the task register needs a writable GDT anyway (LTR marks
// the TSS busy). Encodings from the Intel and AMD manuals.
#include "machine/descriptors.h"

#include "machine/memory_layout.h"

extern "C" const UINT32 MachineExceptionStubs[32];
extern "C" VOID MachineDoubleFaultTask();
extern "C" VOID MachineLoadDescriptorTables(const VOID *GdtDescriptor, const VOID *IdtDescriptor, UINT32 TssSelector);

namespace {

struct [[gnu::packed]] PSEUDO_DESCRIPTOR {
  UINT16 Limit;
  UINT32 Base;
};
static_assert(sizeof(PSEUDO_DESCRIPTOR) == 6);

constexpr UINT32 GDT_ENTRIES = 7;
constexpr UINT32 DOUBLE_FAULT_VECTOR = 8;
constexpr UINT32 EXCEPTION_VECTORS = 32;

// Flat 4 GiB segments, 32-bit, page granular: code execute/read, data read/write.
constexpr UINT64 FLAT_CODE_DESCRIPTOR = 0x00CF9A000000FFFFull;
constexpr UINT64 FLAT_DATA_DESCRIPTOR = 0x00CF92000000FFFFull;
// The same at DPL 3, for the PEIMs.
constexpr UINT64 USER_CODE_DESCRIPTOR = 0x00CFFA000000FFFFull;
constexpr UINT64 USER_DATA_DESCRIPTOR = 0x00CFF2000000FFFFull;
constexpr UINT8 AVAILABLE_TSS_ACCESS = 0x89;   // present, DPL 0, 32-bit TSS (available)
constexpr UINT8 INTERRUPT_GATE_ACCESS = 0x8E;  // present, DPL 0, 32-bit interrupt gate
constexpr UINT8 TASK_GATE_ACCESS = 0x85;       // present, DPL 0, task gate
constexpr UINT32 EFLAGS_RESERVED_ONE = 0x2;

constexpr UINT64 ByteGranularDescriptor(UINT32 Base, UINT32 Limit, UINT8 Access) {
  return (Limit & 0xFFFFull) | (static_cast<UINT64>(Base & 0xFFFFFF) << 16) | (static_cast<UINT64>(Access) << 40) |
         (static_cast<UINT64>((Limit >> 16) & 0xF) << 48) | (static_cast<UINT64>(Base >> 24) << 56);
}

constexpr UINT64 GateDescriptor(UINT32 Offset, UINT16 Selector, UINT8 Access) {
  return (Offset & 0xFFFFull) | (static_cast<UINT64>(Selector) << 16) | (static_cast<UINT64>(Access) << 40) |
         (static_cast<UINT64>(Offset >> 16) << 48);
}

// No I/O permission map (its base past the limit): with IOPL 0, ring 3 has no port at all.
VOID BuildTss(MACHINE_TSS *Tss) {
  *Tss = MACHINE_TSS{};
  Tss->IoMapBase = sizeof(MACHINE_TSS);
}

// The main task's: a fault from ring 3 switches to the trap stack.
VOID BuildMainTss(MACHINE_TSS *Tss) {
  BuildTss(Tss);
  Tss->Esp0 = MACHINE_TRAP_STACK + MACHINE_TRAP_STACK_SIZE;
  Tss->Ss0 = MACHINE_DATA_SELECTOR;
}

// The double-fault task starts afresh at MachineDoubleFaultTask on its own stack.
VOID BuildDoubleFaultTss(MACHINE_TSS *Tss, UINT32 DirectoryPointers) {
  BuildTss(Tss);
  Tss->Cr3 = DirectoryPointers;
  Tss->Eip = reinterpret_cast<UINT32>(&MachineDoubleFaultTask);
  Tss->Eflags = EFLAGS_RESERVED_ONE;
  Tss->Esp = MACHINE_DOUBLE_FAULT_STACK + MACHINE_DOUBLE_FAULT_STACK_SIZE;
  Tss->Cs = MACHINE_CODE_SELECTOR;
  Tss->Ss = Tss->Ds = Tss->Es = Tss->Fs = Tss->Gs = MACHINE_DATA_SELECTOR;
}

VOID BuildGdt(UINT64 *Gdt) {
  constexpr UINT32 TssLimit = sizeof(MACHINE_TSS) - 1;
  Gdt[0] = 0;
  Gdt[MACHINE_CODE_SELECTOR / 8] = FLAT_CODE_DESCRIPTOR;
  Gdt[MACHINE_DATA_SELECTOR / 8] = FLAT_DATA_DESCRIPTOR;
  Gdt[MACHINE_MAIN_TSS_SELECTOR / 8] = ByteGranularDescriptor(MACHINE_MAIN_TSS, TssLimit, AVAILABLE_TSS_ACCESS);
  Gdt[MACHINE_DOUBLE_FAULT_TSS_SELECTOR / 8] =
      ByteGranularDescriptor(MACHINE_DOUBLE_FAULT_TSS, TssLimit, AVAILABLE_TSS_ACCESS);
  Gdt[MACHINE_USER_CODE_SELECTOR / 8] = USER_CODE_DESCRIPTOR;
  Gdt[MACHINE_USER_DATA_SELECTOR / 8] = USER_DATA_DESCRIPTOR;
}

// Vectors past 31 stay not present: one arriving is a #NP, which is reported like the rest.
// The gates are DPL 0, so a PEIM's INT n of any vector is a #GP; the processor's own
// exceptions from ring 3 reach them all the same.
VOID BuildIdt(UINT64 *Idt) {
  for (UINT32 Vector = 0; Vector < MACHINE_IDT_ENTRIES; Vector++) Idt[Vector] = 0;
  for (UINT32 Vector = 0; Vector < EXCEPTION_VECTORS; Vector++) {
    Idt[Vector] = GateDescriptor(MachineExceptionStubs[Vector], MACHINE_CODE_SELECTOR, INTERRUPT_GATE_ACCESS);
  }
  Idt[DOUBLE_FAULT_VECTOR] = GateDescriptor(0, MACHINE_DOUBLE_FAULT_TSS_SELECTOR, TASK_GATE_ACCESS);
}

}  // namespace

VOID MachineInstallDescriptors(UINT32 DirectoryPointers) {
  UINT64 *Gdt = reinterpret_cast<UINT64 *>(MACHINE_GDT);
  UINT64 *Idt = reinterpret_cast<UINT64 *>(MACHINE_IDT);
  BuildGdt(Gdt);
  BuildIdt(Idt);
  BuildMainTss(reinterpret_cast<MACHINE_TSS *>(MACHINE_MAIN_TSS));
  BuildDoubleFaultTss(reinterpret_cast<MACHINE_TSS *>(MACHINE_DOUBLE_FAULT_TSS), DirectoryPointers);
  static_assert(MACHINE_GDT + GDT_ENTRIES * 8 <= MACHINE_MAIN_TSS);
  static_assert(MACHINE_MAIN_TSS + sizeof(MACHINE_TSS) <= MACHINE_DOUBLE_FAULT_TSS);
  static_assert(MACHINE_DOUBLE_FAULT_TSS + sizeof(MACHINE_TSS) <= MACHINE_DESCRIPTORS + EFI_PAGE_SIZE);
  const PSEUDO_DESCRIPTOR GdtDescriptor = {GDT_ENTRIES * 8 - 1, MACHINE_GDT};
  const PSEUDO_DESCRIPTOR IdtDescriptor = {MACHINE_IDT_ENTRIES * 8 - 1, MACHINE_IDT};
  MachineLoadDescriptorTables(&GdtDescriptor, &IdtDescriptor, MACHINE_MAIN_TSS_SELECTOR);
}
