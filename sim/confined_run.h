// Runs a PEIM entry on a platform in a child process that a seccomp filter confines to the
// few system calls the platform needs while the PEIM runs, and that the parent traces, so
// that a damaged image can neither harm the machine nor take the report down with it.
// What the child did comes back as the same typed records an in-process run leaves; a run
// that never returns them comes back as the way it stopped, as the parent saw it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pei/pei_services.h"
#include "sim/platform.h"
#include "sim/run_record.h"

namespace capsule_sim {

// The system will not confine a run (no ptrace, no seccomp, no child process): the run
// is not made at all.
struct ConfinementError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Process addresses [start, start + length): the PEIM's own code, which may make no system
// call at all, not even one the filter allows the platform.
struct CodeRange {
  uint64_t start = 0;
  uint64_t length = 0;
};

struct ConfinedStop {
  enum class Kind : uint8_t {
    Signal,          // ended by a signal (a fault, an illegal instruction, ...)
    SystemCall,      // killed by the filter for a system call it does not allow
    TimeLimit,       // still running at the time limit, and stopped
    Exited,          // ended on its own before the records were complete
    DamagedRecords,  // the records that came back cannot be read
  };
  Kind kind = Kind::Signal;
  int signal = 0;                       // Signal, SystemCall
  std::optional<uint64_t> instruction;  // the instruction it was at (for a system call, the one that made it)
  std::optional<uint64_t> access;       // the address a fault names (SIGSEGV, SIGBUS)
  std::optional<uint32_t> system_call;  // SystemCall: its number
  int exit_status = 0;                  // Exited
  std::string problem;                  // DamagedRecords
};

struct ConfinedRun {
  RunResult result;
  RunRecord record;
  std::optional<ConfinedStop> stop;  // set when the run did not come back whole
};

// A stop for bytes that came back from the child but cannot be read.
ConfinedStop damaged_records(std::string problem);

// A piece of work done in the confined child: it returns the bytes the parent gets back,
// or throws std::exception when the platform itself fails.
using ConfinedWork = std::function<std::vector<uint8_t>()>;

struct ConfinedBytes {
  std::vector<uint8_t> bytes;        // what the work returned, whole, when it returned
  std::optional<ConfinedStop> stop;  // set when it did not return
};

// Does `work` in a confined child, none of `code` allowed a system call; a child still
// going after `time_limit_seconds` is stopped. Throws ConfinementError when the child
// cannot be set up.
ConfinedBytes run_confined_work(const ConfinedWork &work, const std::vector<CodeRange> &code,
                                unsigned time_limit_seconds);

// Runs `entry` once on `platform` in a confined child; a run still going after
// `time_limit_seconds` is stopped. Throws ConfinementError when the child cannot be set up.
ConfinedRun run_confined(Platform &platform, EFI_PEIM_ENTRY_POINT2 entry, const CodeRange &peim_code,
                         unsigned time_limit_seconds);

}  // namespace capsule_sim
