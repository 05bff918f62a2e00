// Calling a PEIM's entry as a PEI Foundation does on IA-32 (cdecl), for every port that runs
// IA32 code: the stack aligned to 16 bytes at the call whatever the caller's frame, so that a
// PEIM's stack use measures the same on every machine, and the stack pointer at the call
// written to *Top, from which each service measures the stack in use.
#pragma once

#include "pei/pei_services.h"

#if defined(__i386__)
inline EFI_STATUS PeiFoundationCallIa32Entry(UINT32 Entry, EFI_PEI_FILE_HANDLE File,
                                             const EFI_PEI_SERVICES **Services, UINTN *Top) {
  EFI_STATUS Status;
  // The registers hold what the pushes must not disturb; the caller's stack pointer is kept
  // on the aligned stack and taken back after the call.
  __asm__ volatile(
      "movl %%esp, %%edx\n\t"
      "andl $-16, %%esp\n\t"
      "subl $4, %%esp\n\t"
      "pushl %%edx\n\t"
      "pushl %[services]\n\t"
      "pushl %[file]\n\t"
      "movl %%esp, (%[top])\n\t"
      "call *%[entry]\n\t"
      "addl $8, %%esp\n\t"
      "popl %%esp"
      : "=a"(Status), [file] "+c"(File)
      : [entry] "b"(Entry), [services] "D"(Services), [top] "S"(Top)
      : "edx", "memory", "cc");
  return Status;
}
#endif
