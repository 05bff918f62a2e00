// A run of the loaded IA32 image in a confined child process, turned into the report: what
// came back when it returned, or how it stopped, with every address it names placed in the
// image (".text+0x12") or outside it.
#pragma once

#include "sim/confined_run.h"
#include "sim/flash_dispatch.h"
#include "sim/pe_loader.h"
#include "sim/platform.h"
#include "report/report.h"

namespace capsule_tool {

// ".text+0x12", "headers+0x40", "outside the image", or "outside the image, in libc.so.6".
CodePlace code_place(uint64_t address, const capsule_sim::Pe32Image &image);

// Runs `entry` of the loaded `image` once on `platform`, confined, and fills `report`;
// what the run recorded is kept in `record`. Throws ConfinementError when the run cannot
// be confined (it is then not made).
void run_image_confined(capsule_sim::Platform &platform, EFI_PEIM_ENTRY_POINT2 entry,
                        const capsule_sim::Pe32Image &image, unsigned time_limit_seconds, RunReport &report,
                        capsule_sim::RunTrace &record);

// In a dispatch from flash: "PEIM <guid>, .text+0x12" for an address in the TE image of a
// PEIM that runs in place, "the Foundation's shadow area+0x40" for one in a relocated copy,
// else as code_place names a place outside an image.
CodePlace dispatch_place(uint64_t address, const capsule_sim::DispatchTrace &mapped,
                         const capsule_sim::Layout &layout);

// Maps the flash into `platform` here (a page taken throws PageInUse, as dispatch does),
// then dispatches every PEIM in one confined child and fills `report`; what the dispatch
// did is kept in `record`. Throws ConfinementError when the run cannot be confined.
void run_dispatch_confined(capsule_sim::Platform &platform, const capsule_sim::Dispatcher &dispatcher,
                           unsigned time_limit_seconds, RunReport &report, capsule_sim::DispatchTrace &record);

}  // namespace capsule_tool
