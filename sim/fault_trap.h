// Turns an access fault inside the simulated window into a reported address, so that a
// stray read by the module in guarded memory ends the run with its address instead of
// ending the process.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "sim/physical_memory.h"

namespace capsule_sim {

struct TrappedFault {
  uint64_t address = 0;      // the physical address of the access
  uint64_t instruction = 0;  // the process address of the instruction that made it
  bool has_instruction = true;  // false for an access the guard refused before it was made
  bool stopped = false;         // no fault: the call was ended some other way (end_call_stopped)
  uint32_t bound = 0;           // the platform's bound the fault stands for (FOUNDATION_BOUND_*), and its value
  uint32_t limit = 0;
};

// Runs `call`; returns the first access that faulted inside `memory` (the guard page
// above 4 GiB included), or nothing when none did. A fault anywhere else is left to the
// process's own handling.
std::optional<TrappedFault> run_trapping_faults(const PhysicalMemory &memory, const std::function<void()> &call);

// Ends the call under way as a fault at `fault`, as if the access had been made: for what
// the guard refuses before any access, and what a confined run's parent saw its child do.
[[noreturn]] void end_call_with_fault(const TrappedFault &fault);
// Ends the call under way with no fault and no status: a confined PEIM was stopped.
[[noreturn]] void end_call_stopped();

}  // namespace capsule_sim
