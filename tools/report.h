// What one run of the module did, in words for a person or as one JSON object, read from
// the run's typed records and the boot model.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "sim/dispatch_record.h"
#include "sim/run_record.h"
#include "tools/run_model.h"

namespace capsule_tool {

// The JSON report's shape, which the README lists field by field; raised when a field
// changes its meaning or encoding.
inline constexpr int kJsonReportVersion = 1;

struct RunReport {
  std::string source;  // what was run: a scenario file, a capsule file, the default
  EFI_BOOT_MODE entry_boot_mode = 0;
  BootModel boot;  // what the module found at entry
  const capsule_sim::RunRecord *record = nullptr;
  capsule_sim::RunResult result;  // neither a status nor a fault: the module never ran
  // With a dispatch from flash: what the dispatcher did, and the flash file's name.
  const capsule_sim::DispatchRecord *dispatch = nullptr;
  std::string flash_name = {};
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
