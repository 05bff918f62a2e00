// A PEIM of the emulated PC's flash that cannot run where it lies, copied into RAM and
// relocated there, as a Foundation shadows a PEIM once memory is there (a test harness, not
// product). The copies lie where the host platform puts the PEIMs it shadows, one after
// another, so that a relocated run has the same addresses on both.
#pragma once

#include "flash/pe_coff_reader.h"
#include "machine/memory_layout.h"
#include "machine/paging.h"

struct MACHINE_RELOCATED_PEIM {
  UINT32 ImageBase;      // where the copy starts, the ImageBase its header now holds
  UINT32 HeaderAddress;  // of the copy's TE header
  UINT32 EntryPoint;
};

// Copies the TE image into the area from *Next up (the headers kept, each section where it
// lies from the new base, the rest zero), moves every HIGHLOW fixup by the distance, writes
// the new ImageBase into the header, maps the pages for ring 3 and moves *Next past them.
// The reason it cannot: the area full or RAM used up, a page already placed, a section or a
// fixup outside the copy.
MACHINE_REFUSAL MachineRelocatePeim(MACHINE_PAGE_MAP *Map, const PE_COFF_IMAGE *Image, UINT32 *Next,
                                    MACHINE_RELOCATED_PEIM *Relocated);
