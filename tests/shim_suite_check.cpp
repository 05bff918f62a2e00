// Runs every scenario of the simulator's suite on a platform that installs only the newer
// variable PPI, EFI_PEI_READ_ONLY_VARIABLE2_PPI, with the variable shim's file ahead of the
// module's in a flash image, and compares each report with the host's run of the scenario
// as it stands (the older PPI alone): status, boot mode, HOBs, copies, hand-off and every
// call alike, but the shim's own LocatePpi of the newer PPI inside the module's run. A
// 64-bit build dispatches both files by their GUIDs to the built-in shim and module; a 32-bit
// build runs both TE images in place from read-only flash, and again relocated into RAM.
//
//   shim_suite_check SIMULATOR MODULE_PE32 SHIM_PE32 SCENARIO_FOLDER
#include <fstream>
#include <iostream>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "flash/shim_file.h"
#include "module_flash.h"
#include "process.h"
#include "suite_runner.h"
#include "suite_ways.h"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char *kVariable2Guid = "2AB86EF5-ECB5-4134-B556-3854CA1FE1B4";

// The flash image of such a platform, its store without the update variable, so that a
// scenario without one stays without one.
capsule_suite::ModuleFlash write_shim_flash(const flash::bytes &module, const flash::bytes &shim,
                                            const fs::path &scratch) {
  flash::flash_image_with_shim laid = flash::build_flash_image_with_shim(flash::pe32_to_te(module),
                                                                         flash::pe32_to_te(shim), {});
  flash::flash_image &image = laid.image;
  flash::volume_writer nv(EFI_SYSTEM_NV_DATA_FV_GUID, flash::volume_granule);
  nv.set_body(flash::variable_store(flash::volume_granule - nv.header_length(), {}));
  flash::bytes volume = nv.finish();
  std::copy(volume.begin(), volume.end(), image.image.begin() + image.nv_volume_offset);
  capsule_suite::ModuleFlash out{(scratch / "shim.fd").string(), image.base + image.te_offset};
  capsule_test::write_bytes(out.path, image.image);
  return out;
}

// The scenario on a platform with the newer PPI where it has the older: a scenario without
// any variable PPI, or with both, stays as it is, and so does a file that is no JSON object.
capsule_suite::Case newer_ppi_only(const capsule_suite::Case &c, const fs::path &folder) {
  if (c.scenario.empty()) return c;
  std::string text = capsule_test::slurp(c.scenario.string());
  json scenario = json::parse(text, nullptr, false);
  if (scenario.is_object()) {
    json older = scenario.value("variable_ppi", json(true));
    if (older == json(true) || older == json("older")) scenario["variable_ppi"] = "newer";
    text = scenario.dump(2);
  }
  fs::create_directories(folder);
  capsule_suite::Case copy = c;
  copy.scenario = folder / c.scenario.filename();
  std::ofstream(copy.scenario) << text;
  std::replace(copy.arguments.begin(), copy.arguments.end(), c.scenario.string(), copy.scenario.string());
  return copy;
}

// A scenario of the folder that itself names the newer PPI alone fails on the host, where no
// shim runs; with the shim it must run whole: the capsule copied, its HOB published, and
// handed off. (The way's case is its copy; the folder holds the scenario as written.)
bool names_newer_alone(const fs::path &folder, const capsule_suite::Case &c) {
  if (c.scenario.empty()) return false;
  json scenario = json::parse(capsule_test::slurp((folder / c.scenario.filename()).string()), nullptr, false);
  return scenario.is_object() && scenario.value("variable_ppi", json(true)) == json("newer");
}

std::optional<std::string> served_by_the_shim(const capsule_test::ProcessResult &run) {
  json report = json::parse(run.out, nullptr, false);
  if (run.exit_status != 0 || !report.is_object() || report["status_name"] != "EFI_SUCCESS" ||
      report["hobs_created"].size() != 1 || report["handed_off"].is_null()) {
    return "the module should take the capsule up through the shim: " + run.out + run.err;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    std::cerr << "usage: shim_suite_check SIMULATOR MODULE_PE32 SHIM_PE32 SCENARIO_FOLDER\n";
    return 2;
  }
  capsule_suite::Suite suite;
  suite.simulator = argv[1];
  suite.scratch = capsule_suite::scratch_folder("shim_suite");
  capsule_suite::ModuleFlash flash =
      write_shim_flash(capsule_test::read_bytes(argv[2]), capsule_test::read_bytes(argv[3]), suite.scratch);
  suite.cases = capsule_suite::cases_in(argv[4], suite.scratch, false);

  std::vector<std::pair<std::string, const char *>> modes = {{"flash by GUID", "by GUID"}};
  if (capsule_suite::kIa32) modes = {{"flash in place", "in place"}, {"flash shadowed", "relocated"}};
  std::vector<capsule_suite::Way> ways;
  for (const auto &mode : modes) {
    capsule_suite::Way way = capsule_suite::flash_way(mode.first, flash);
    way.name = "newer PPI and shim, " + mode.first;
    way.adapt = newer_ppi_only;
    way.rules.other_locates = {kVariable2Guid};
    auto alone = way.alone;
    auto check = way.check;
    fs::path folder = argv[4];
    way.alone = [alone, folder](const capsule_suite::Case &c) { return alone(c) || names_newer_alone(folder, c); };
    way.check = [check, folder](const capsule_suite::Case &c, const capsule_test::ProcessResult &run) {
      return names_newer_alone(folder, c) ? served_by_the_shim(run) : check(c, run);
    };
    ways.push_back(std::move(way));
  }
  std::vector<capsule_suite::WayFigures> figures = capsule_suite::run_suite(suite, ways);
  int failures = 0;
  for (const capsule_suite::WayFigures &way : figures) {
    for (const auto &difference : way.differences) {
      capsule_suite::print_difference(std::cout, way.way, difference);
      ++failures;
    }
  }
  capsule_suite::fs::remove_all(suite.scratch);
  for (const auto &[name, why] : figures[0].unplaced) std::cout << "skipped " << name << ": " << why << "\n";
  std::cout << "shim suite: " << figures[0].ran << " scenarios on the newer variable PPI with the shim, dispatched ";
  for (const auto &mode : modes) std::cout << (&mode == &modes[0] ? "" : " and ") << mode.second;
  std::cout << ", as the module answers them on the older PPI (" << figures[0].checked
            << " checked on their own: undispatched without the memory-discovered PPI, or served through the shim "
               "where the scenario itself names the newer PPI alone), " << figures[0].unplaced.size() << " skipped, "
            << failures << " failures\n";
  return failures == 0 && figures[0].ran > 0 ? 0 : 1;
}
