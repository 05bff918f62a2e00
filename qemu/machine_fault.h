// How a run on the emulated PC faulted, in the terms every report uses: the processor's
// exception from the test firmware's last record, and for a page fault the kind of access its
// error code gives.
#pragma once

#include "qemu/machine_events.h"
#include "sim/run_trace.h"

namespace capsule_machine {

// The exception that ended a run whose last record is a fault (none for any other), and, for
// one that has no fault address (a #GP, a #UD, a double fault), the instruction it was raised
// at into `result.fault_instruction`.
void note_fault_exception(const std::vector<Event> &records, capsule_sim::RunResult &result);

}  // namespace capsule_machine
