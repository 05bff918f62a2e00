// What one run of the module did, in words for a person or as one JSON object.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "sim/platform.h"
#include "tools/list_walk.h"

namespace capsule_tool {

struct RunReport {
  std::string source;  // what was run: a scenario file, a capsule file, the default
  EFI_BOOT_MODE entry_boot_mode = 0;
  std::optional<ListWalk> walk;  // the list named by the update variable, as it lay at entry
  const capsule_sim::Platform *platform = nullptr;
  capsule_sim::RunResult result;
};

// The one plain sentence that says why a run ended in an error, or nothing.
std::optional<std::string> explain(const RunReport &report);

std::string text_report(const RunReport &report);
nlohmann::ordered_json json_report(const RunReport &report);

}  // namespace capsule_tool
