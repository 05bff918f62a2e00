// What one run of the module did, in words for a person or as one JSON object, read from
// the run's typed records and the boot model.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "sim/confined_run.h"
#include "sim/dispatch_trace.h"
#include "sim/run_trace.h"
#include "model/run_model.h"

namespace capsule_tool {

// The JSON report's shape, which the README lists field by field; raised when a field
// changes its meaning or encoding.
inline constexpr int kJsonReportVersion = 2;

// An address in a run of the image, with where it lies: ".text+0x12", "headers+0x40",
// "outside the image, in libc.so.6".
struct CodePlace {
  uint64_t address = 0;
  std::string place;
  bool in_image = false;
};

// How a confined run of the image ended without returning, as its parent saw it, with
// the places of the addresses it names.
struct StoppedRun {
  capsule_sim::ConfinedStop stop;
  std::optional<CodePlace> instruction;  // where it was; for a system call, the instruction that made it
  std::optional<CodePlace> access;       // the address a fault names
  unsigned time_limit = 0;               // seconds
  bool on_machine = false;               // a run on the emulated PC, ended by the host's watchdog
};

struct RunReport {
  std::string source;  // what was run: a scenario file, a capsule file, the default
  EFI_BOOT_MODE entry_boot_mode = 0;
  BootModel boot;  // what the module found at entry
  // Null for a stopped run: what it did is not known.
  const capsule_sim::RunTrace *record = nullptr;
  capsule_sim::RunResult result;
  // A run of the image in a confined child, whose report adds where a fault was made and
  // how a run that did not return was stopped.
  bool confined = false;
  std::optional<CodePlace> fault_instruction;  // where the access that faulted in guarded memory was made
  std::optional<StoppedRun> stopped;
  // With a dispatch from flash: what the dispatcher did, and the flash file's name. The
  // result holds neither a status nor a fault when the module was never dispatched.
  const capsule_sim::DispatchTrace *dispatch = nullptr;
  std::string flash_name = {};
  // A run on the emulated PC, whose report names where a fault was made too.
  bool on_machine = false;
};

// One argument or output as the report shows it.
std::string value_text(const capsule_sim::CallValue &value);
// "LocatePpi(Guid=..., Instance=0) -> EFI_SUCCESS (0x00000000), Ppi=..."
std::string call_line(const capsule_sim::ServiceCall &call);
// One entry of the walk, with a note where the module reads a 64-bit field its own way:
// an address followed through its low 32 bits, or a Length ignored because the pointer is
// zero; none where the field reads as it stands.
std::optional<std::string> entry_note(const WalkEntry &entry);

std::optional<std::string> explain(const RunReport &report);
std::string text_report(const RunReport &report);
nlohmann::ordered_json json_report(const RunReport &report);

}  // namespace capsule_tool
