// Start-up and fault entries of the emulated-PC test firmware (a test harness, not product):
// the reset vector, the switch from real mode to flat 32-bit protected mode, the entries of
// the exception handlers and of the double-fault task, the ways into and out of ring 3, and
// the few instructions that only assembly can give (descriptor tables, PAE paging, the probes'
// memory accesses).
//
// Processor facts from the Intel and AMD manuals: after reset the CPU runs in real mode at
// CS:EIP = F000:FFF0 with CS.base 0xFFFF0000, so the first instruction is at 0xFFFFFFF0;
// DS.base is 0. LGDT with a 32-bit operand loads a full 32-bit base; setting CR0.PE and
// jumping far to a 32-bit code selector enters protected mode.

// The flat selectors, as in the GDT that descriptors.cpp builds in RAM.
.set CODE_SELECTOR, 0x08
.set DATA_SELECTOR, 0x10
.set USER_CODE_SELECTOR, 0x2B
.set USER_DATA_SELECTOR, 0x33
// Ring 3 runs with IOPL 0 and interrupts off: no port, no CLI, STI or HLT.
.set USER_EFLAGS, 0x00000002
.set RESET_CS_BASE, 0xFFFF0000
.set CR0_PE, 0x00000001
.set CR0_PG_WP, 0x80010000
.set CR4_PAE, 0x00000020
.set EFER_MSR, 0xC0000080
.set EFER_NXE, 0x00000800

// ---- The top page: runs before paging, so a scenario may map this page to RAM afterwards.

        .section .top.start, "ax"
        .code16
MachineStart16:
        cli
        cld
        // DS.base is still 0: reach the descriptor through CS, with a 32-bit operand. This
        // page is linked at its offsets in the reset code segment (boot_block.ld).
        lgdtl   %cs:MachineBootGdtDescriptor
        movl    %cr0, %eax
        orl     $CR0_PE, %eax
        movl    %eax, %cr0
        // Straight to the 32-bit selector: a real-mode far jump would land in the 0xF0000 alias.
        ljmpl   $CODE_SELECTOR, $MachineStart32

        .p2align 3
MachineBootGdt:
        .quad   0
        .quad   0x00CF9A000000FFFF      // code: base 0, 4 GiB, 32-bit, execute/read
        .quad   0x00CF92000000FFFF      // data: base 0, 4 GiB, read/write
MachineBootGdtEnd:
MachineBootGdtDescriptor:
        .word   MachineBootGdtEnd - MachineBootGdt - 1
        .long   MachineBootGdt + RESET_CS_BASE

        .section .top.reset, "ax"
        .code16
        .globl  MachineResetVector
MachineResetVector:
        jmp     MachineStart16          // near, inside the reset code segment
        .p2align 4, 0xF4

// ---- Below the top page: everything that may still run once paging is on.

        .text
        .code32
MachineStart32:
        movw    $DATA_SELECTOR, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %fs
        movw    %ax, %gs
        movw    %ax, %ss
        movl    MachineMainStackTop, %esp
        call    MachineMain
1:      hlt
        jmp     1b

// VOID MachineLoadDescriptorTables(const VOID *GdtDescriptor, const VOID *IdtDescriptor,
//                                  UINT32 TssSelector): the tables in RAM, every segment
// register reloaded from them, and the task register.
        .globl  MachineLoadDescriptorTables
MachineLoadDescriptorTables:
        movl    4(%esp), %eax
        lgdtl   (%eax)
        movl    8(%esp), %eax
        lidtl   (%eax)
        ljmpl   $CODE_SELECTOR, $1f
1:      movw    $DATA_SELECTOR, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %fs
        movw    %ax, %gs
        movw    %ax, %ss
        movl    12(%esp), %eax
        ltrw    %ax
        // A null LDTR: the reset state's LDT (base 0, limit 0xFFFF) would let a PEIM that may
        // write page 0 build its own call gate there; with none, every LDT selector is a #GP.
        xorl    %eax, %eax
        lldtw   %ax
        ret

// VOID MachineEnablePaging(UINT32 DirectoryPointers): PAE paging (CR4.PAE, CR3 the
// page-directory-pointer table) with the no-execute bit (EFER, MSR 0xC0000080, bit 11 NXE;
// the caller has checked CPUID for it), and CR0.WP so that the firmware itself cannot write a
// read-only page. Setting CR0.PG loads the four pointer-table entries.
        .globl  MachineEnablePaging
MachineEnablePaging:
        movl    4(%esp), %eax
        movl    %eax, %cr3
        movl    %cr4, %eax
        orl     $CR4_PAE, %eax
        movl    %eax, %cr4
        movl    $EFER_MSR, %ecx
        rdmsr
        orl     $EFER_NXE, %eax
        wrmsr
        movl    %cr0, %eax
        orl     $CR0_PG_WP, %eax
        movl    %eax, %cr0
        ret

// The probes: each touches memory with one labelled instruction, whose address the harness
// reports, so that a fault's EIP names the probe.

// UINT32 MachineReadProbe(UINT32 Address): the byte there.
        .globl  MachineReadProbe, MachineReadProbeAccess
MachineReadProbe:
        movl    4(%esp), %edx
MachineReadProbeAccess:
        movzbl  (%edx), %eax
        ret

// VOID MachineWriteProbe(UINT32 Address, UINT32 Value): writes the low byte of Value.
        .globl  MachineWriteProbe, MachineWriteProbeAccess
MachineWriteProbe:
        movl    4(%esp), %edx
        movl    8(%esp), %eax
MachineWriteProbeAccess:
        movb    %al, (%edx)
        ret

// VOID MachinePushProbe(UINT32 StackPointer): one push with ESP at StackPointer, then the
// stack is restored. With ESP on an unmapped page the push faults and so does the delivery of
// that fault: a double fault, which only a task switch can report.
        .globl  MachinePushProbe, MachinePushProbeAccess
MachinePushProbe:
        movl    4(%esp), %eax
        movl    %esp, %edx
        movl    %eax, %esp
MachinePushProbeAccess:
        pushl   $0
        movl    %edx, %esp
        ret

// VOID MachineUd2Probe(VOID): an invalid opcode.
        .globl  MachineUd2Probe, MachineUd2ProbeAccess
MachineUd2Probe:
MachineUd2ProbeAccess:
        ud2

// ---- Exceptions 0-31 (8, the double fault, goes to its own task). Each stub makes the
// frame MACHINE_EXCEPTION_FRAME: the general registers, the vector, the error code (0 where
// the CPU pushes none), then EIP, CS and EFLAGS (and, from ring 3, ESP and SS) as the CPU
// pushed them. The data segments are ring 0's again whatever ring 3 left in them.

.macro EXCEPTION_STUB vector, has_error_code
MachineExceptionStub\vector:
  .if \has_error_code == 0
        pushl   $0
  .endif
        pushl   $\vector
        jmp     MachineExceptionCommon
.endm

// The vectors for which the CPU pushes an error code: 8, 10-14, 17, 21, 29, 30.
.irp vector, 0,1,2,3,4,5,6,7,9,15,16,18,19,20,22,23,24,25,26,27,28,31
        EXCEPTION_STUB \vector, 0
.endr
.irp vector, 8,10,11,12,13,14,17,21,29,30
        EXCEPTION_STUB \vector, 1
.endr

MachineExceptionCommon:
        cld
        pushal
        movw    $DATA_SELECTOR, %ax
        movw    %ax, %ds
        movw    %ax, %es
        pushl   %esp
        call    MachineException
1:      hlt
        jmp     1b

// ---- Ring 3. A PEIM's code runs there; the services it calls and the return from its entry
// or notification are instruction fetches from supervisor pages, which fault into
// MachineException and come here.

// [[noreturn]] VOID MachineEnterRing3(const MACHINE_RING3_CONTEXT *Context): EIP, ESP and the
// general registers from Context (machine/ring3.h), the data segments and EFLAGS ring 3's.
        .globl  MachineEnterRing3
MachineEnterRing3:
        movl    4(%esp), %esi
MachineEnterRing3FromEsi:
        movw    $USER_DATA_SELECTOR, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %fs
        movw    %ax, %gs
        pushl   $USER_DATA_SELECTOR
        pushl   4(%esi)
        pushl   $USER_EFLAGS
        pushl   $USER_CODE_SELECTOR
        pushl   0(%esi)
        movl    8(%esi), %eax
        movl    12(%esi), %edx
        movl    16(%esi), %ebx
        movl    24(%esi), %edi
        movl    28(%esi), %ebp
        movl    20(%esi), %esi
        iretl

// UINT64 MachineEnterPeim(const MACHINE_RING3_CONTEXT *Context, UINT32 *SavedEsp): enters ring 3
// as MachineEnterRing3 does, with this call's own registers kept on its stack and that stack's
// place in *SavedEsp; it returns, with EDX:EAX, when MachineResumeFromPeim is given that place.
        .globl  MachineEnterPeim
MachineEnterPeim:
        pushl   %ebp
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        movl    24(%esp), %eax
        movl    %esp, (%eax)
        movl    20(%esp), %esi
        jmp     MachineEnterRing3FromEsi

// [[noreturn]] VOID MachineResumeFromPeim(UINT32 SavedEsp, UINT32 Eax, UINT32 Edx)
        .globl  MachineResumeFromPeim
MachineResumeFromPeim:
        movl    8(%esp), %eax
        movl    12(%esp), %edx
        movl    4(%esp), %esp
        popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        ret

// [[noreturn]] VOID MachineCallService(UINT32 Function, UINT32 ServiceEsp): calls Function at
// ring 0 with its arguments at ServiceEsp (as a PEIM's call left them there), then goes back
// to ring 3 where MachineServiceReturned says, with the result in EDX:EAX.
        .globl  MachineCallService
MachineCallService:
        movl    4(%esp), %eax
        movl    8(%esp), %esp
        call    *%eax
        pushl   %edx
        pushl   %eax
        call    MachineServiceReturned
        movl    %eax, %esi
        jmp     MachineEnterRing3FromEsi

// The return address of every call into ring 3: never run, only fetched from ring 3, which
// faults here when a PEIM's entry or notification returns.
        .globl  MachinePeimReturned
MachinePeimReturned:
        ud2

// The double-fault task starts here on its own stack, the error code (0) pushed on it.
        .globl  MachineDoubleFaultTask
MachineDoubleFaultTask:
        cld
        call    MachineDoubleFault
1:      hlt
        jmp     1b

        .section .rodata
        .p2align 2
        .globl  MachineExceptionStubs
MachineExceptionStubs:
.irp vector, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
        .long   MachineExceptionStub\vector
.endr
