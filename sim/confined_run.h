// Runs PEIM code in a child process that holds no capability, while this process, its
// tracer, stays the platform: the child's address space holds only the simulated memory
// (what the scenario placed, the Foundation's own pages, the flash) and the image, a
// seccomp filter lets it make no system call but the few the parent injects, and every
// service it calls traps back here, where the Foundation does it on the very same pages.
// Records, mappings and every service's effect are this process's alone, so a PEIM can
// corrupt only memory it was given and lie only in what it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pei/pei_services.h"
#include "sim/platform.h"
#include "sim/run_trace.h"

namespace capsule_sim {

// The system will not confine a run (no ptrace, no seccomp, no child process): the run
// is not made at all.
struct ConfinementError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Process addresses [start, start + length) of PEIM code outside the simulated memory (an
// image the host loaded): kept in the child, readable to the platform as the PEIM's own.
struct CodeRange {
  uint64_t start = 0;
  uint64_t length = 0;
};

struct ConfinedStop {
  enum class Kind : uint8_t {
    Signal,      // ended by a signal (an illegal instruction, a breakpoint, ...)
    SystemCall,  // a system call of its own, by any route: the child is killed for it
    TimeLimit,   // still running at the time limit, and stopped
    Exited,      // ended on its own, which a child that makes no system call cannot do
  };
  Kind kind = Kind::Signal;
  int signal = 0;                       // Signal, SystemCall
  std::optional<uint64_t> instruction;  // the instruction it was at (for a system call, the one that made it)
  std::optional<uint64_t> access;       // the address a fault names (SIGSEGV, SIGBUS)
  std::optional<uint32_t> system_call;  // SystemCall: its number
  int exit_status = 0;                  // Exited
};

struct ConfinedRun {
  RunResult result;
  RunTrace record;
  std::optional<ConfinedStop> stop;  // set when the PEIM was stopped
};

// Does `work` on `platform` with every PEIM it calls confined in one child; the child is
// stopped once `time_limit_seconds` have passed. Returns how the child was stopped, if it
// was; the platform's records hold what was done up to then. Throws ConfinementError when
// the child cannot be set up.
std::optional<ConfinedStop> run_with_confined_peims(Platform &platform, const std::vector<CodeRange> &code,
                                                    unsigned time_limit_seconds, const std::function<void()> &work);

// Runs `entry`, of the image at `peim_code`, once on `platform`, confined.
ConfinedRun run_confined(Platform &platform, EFI_PEIM_ENTRY_POINT2 entry, const CodeRange &peim_code,
                         unsigned time_limit_seconds);

}  // namespace capsule_sim
