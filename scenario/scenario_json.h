// Scenario files: JSON to a simulated boot and back, with errors that name the place.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "scenario/scenario.h"

namespace capsule_tool {

// A scenario that cannot be used: `where` is a key path ("memory[1].capsule.flags") or a
// JSON line and column.
struct ScenarioError : std::runtime_error {
  ScenarioError(std::string where, const std::string &what) : std::runtime_error(what), where(std::move(where)) {}
  std::string where;
};

capsule_tool::Scenario parse_scenario(const std::string &text);
nlohmann::ordered_json scenario_to_json(const capsule_tool::Scenario &scenario);

// A status as a name ("EFI_NOT_FOUND") or a number ("0x8000000E", 14).
std::optional<EFI_STATUS> parse_status_text(const std::string &text);

// The embedded default: a single-block capsule found through the update variable.
const char *default_scenario_text();

}  // namespace capsule_tool
