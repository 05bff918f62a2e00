// A way of the suite runner turned into the same way on a platform that installs only the
// newer variable PPI, EFI_PEI_READ_ONLY_VARIABLE2_PPI, with the variable shim's file ahead
// of the module's: each case's scenario copied with the newer PPI in place of the older, the
// report compared with the host's run of the scenario as it stands but for the shim's own
// calls, and a scenario that itself names the newer PPI alone checked to run whole.
#pragma once

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "process.h"
#include "suite_runner.h"

namespace capsule_suite {

inline constexpr const char *kVariable2Guid = "2AB86EF5-ECB5-4134-B556-3854CA1FE1B4";

// The scenario on a platform with the newer PPI where it has the older: a scenario without
// any variable PPI, or with both, stays as it is, and so does a file that is no JSON object.
inline Case newer_ppi_only(const Case &c, const fs::path &folder) {
  if (c.scenario.empty()) return c;
  std::string text = capsule_test::slurp(c.scenario.string());
  json scenario = json::parse(text, nullptr, false);
  if (scenario.is_object()) {
    json older = scenario.value("variable_ppi", json(true));
    if (older == json(true) || older == json("older")) scenario["variable_ppi"] = "newer";
    text = scenario.dump(2);
  }
  fs::create_directories(folder);
  Case copy = c;
  copy.scenario = folder / c.scenario.filename();
  std::ofstream(copy.scenario) << text;
  std::replace(copy.arguments.begin(), copy.arguments.end(), c.scenario.string(), copy.scenario.string());
  return copy;
}

// A scenario of the folder that itself names the newer PPI alone fails on the host, where no
// shim runs. (The way's case is its copy; the folder holds the scenario as written.)
inline bool names_newer_alone(const fs::path &folder, const Case &c) {
  if (c.scenario.empty()) return false;
  json scenario = json::parse(capsule_test::slurp((folder / c.scenario.filename()).string()), nullptr, false);
  return scenario.is_object() && scenario.value("variable_ppi", json(true)) == json("newer");
}

// With the shim such a scenario runs whole: the capsule copied, its HOB published, handed off.
inline std::optional<std::string> served_by_the_shim(const capsule_test::ProcessResult &run) {
  json report = json::parse(run.out, nullptr, false);
  if (run.exit_status != 0 || !report.is_object() || report["status_name"] != "EFI_SUCCESS" ||
      report["hobs_created"].size() != 1 || report["handed_off"].is_null()) {
    return "the module should take the capsule up through the shim: " + run.out + run.err;
  }
  return std::nullopt;
}

// The way on the newer PPI with the shim. The report is the module's run: of the shim's calls
// it holds only its LocatePpi inside each read, its entry's being a run of its own.
inline Way on_newer_ppi_with_shim(Way way, const fs::path &folder) {
  way.name = "newer PPI and shim, " + way.name;
  way.adapt = newer_ppi_only;
  way.rules.other_calls = {{"LocatePpi", kVariable2Guid}};
  auto alone = way.alone;
  auto check = way.check;
  way.alone = [alone, folder](const Case &c) { return (alone && alone(c)) || names_newer_alone(folder, c); };
  way.check = [check, folder](const Case &c, const capsule_test::ProcessResult &run) -> std::optional<std::string> {
    if (names_newer_alone(folder, c)) return served_by_the_shim(run);
    return check ? check(c, run) : std::nullopt;
  };
  return way;
}

}  // namespace capsule_suite
