// The PEI dispatcher of the Foundation: the PEIMs of the flash in volume order, those the a
// priori file names first, in its order; each pass evaluates the dependency expression of
// every PEIM not yet dispatched against the PPIs installed at that moment and calls each that
// holds, once, until a pass calls none; a PEIM that faults ends the dispatch. It names no file:
// where the PEIMs lie and how an entry is called (in place, shadowed, or the host function
// registered for a file) are its caller's.
#pragma once

#include "flash/flash_view.h"
#include "foundation/foundation.h"

struct PEI_FOUNDATION_PEIM {
  EFI_GUID Name;
  FLASH_VIEW Expression;  // the data of its dependency section
  BOOLEAN HasExpression;  // FALSE: no dependency section, so dispatchable at once
  BOOLEAN APriori;        // set by the dispatcher: the a priori file names it
  BOOLEAN Done;           // set by the dispatcher: taken up, whether or not its entry could be called
  BOOLEAN Satisfied;      // set by the dispatcher: its expression held at its last evaluation
};

struct PEI_FOUNDATION_DISPATCH_PORT {
  VOID *Context;
  // After each evaluation of the PEIM's expression, whether it held or not.
  VOID (*NoteVerdict)(VOID *Context, UINT32 Peim);
  // Calls the entry of a PEIM whose expression holds, in pass Pass (1 for the first): FALSE
  // when its entry cannot be called (the caller keeps why); *Faulted when its run ended in a
  // fault, which ends the dispatch.
  BOOLEAN (*Run)(VOID *Context, UINT32 Peim, UINT32 Pass, BOOLEAN *Faulted);
};

struct PEI_FOUNDATION_DISPATCH {
  UINT32 Passes;    // the last finding nothing new, unless the dispatch stopped
  BOOLEAN Stopped;  // a PEIM faulted: the PEIMs not taken up by then were never evaluated again
};

// Sequence is the caller's room for Count indices: the order the PEIMs are taken in.
PEI_FOUNDATION_DISPATCH PeiFoundationDispatch(PEI_FOUNDATION *Foundation, PEI_FOUNDATION_PEIM *Peims, UINT32 Count,
                                              const EFI_GUID *APriori, UINT32 APrioriCount, UINT32 *Sequence,
                                              const PEI_FOUNDATION_DISPATCH_PORT *Port);
