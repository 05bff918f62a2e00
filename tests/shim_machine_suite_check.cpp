// The scenario suite on the emulated PC for a platform that installs only the newer variable
// PPI: the shim's file ahead of the module's in the flash QEMU boots (--qemu --with-shim),
// both run in place at ring 3 under the test firmware's Foundation, each report compared with
// the host's run of the scenario as it stands on the older PPI, but for the shim's LocatePpi
// inside each read. The report is the module's run: the shim's own entry is a PEIM's run of
// its own, so its LocatePpi and InstallPpi must not show among the module's calls.
//
//   shim_machine_suite_check SIMULATOR MODULE_PE32 BOOT_BLOCK SCENARIO_FOLDER
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "process.h"
#include "shim_suite.h"
#include "suite_machine_way.h"
#include "suite_runner.h"
#include "suite_ways.h"

namespace {

using json = nlohmann::json;

// Without the memory PPI the module stays undispatched, while the shim, whose expression
// holds, runs.
std::optional<std::string> module_undispatched(const capsule_test::ProcessResult &run) {
  json report = json::parse(run.out, nullptr, false);
  const json *module = report.is_object() ? capsule_suite::module_entry(report) : nullptr;
  if (module == nullptr || (*module)["outcome"] != "never_satisfied") {
    return "the module should stay undispatched without the memory-discovered PPI: " + run.out + run.err;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    std::cerr << "usage: shim_machine_suite_check SIMULATOR MODULE_PE32 BOOT_BLOCK SCENARIO_FOLDER\n";
    return 2;
  }
  std::string module = capsule_test::slurp(argv[2]), boot_block = capsule_test::slurp(argv[3]);
  capsule_suite::Suite suite;
  suite.simulator = argv[1];
  suite.scratch = capsule_suite::scratch_folder("shim_machine_suite");
  suite.cases = capsule_suite::cases_in(argv[4], suite.scratch, false);
  // A scenario without any variable PPI leaves the shim undispatched beside the module that
  // runs: those are left to the other ways.
  std::vector<std::string> left_out;
  std::erase_if(suite.cases, [&left_out](const capsule_suite::Case &c) {
    json scenario = json::parse(capsule_test::slurp(c.scenario.string()), nullptr, false);
    bool without = scenario.is_object() && scenario.value("variable_ppi", json(true)) == json(false);
    if (without) left_out.push_back(c.name);
    return without;
  });
  capsule_suite::Way machine = capsule_suite::machine_way({module.begin(), module.end()},
                                                          {boot_block.begin(), boot_block.end()}, suite.scratch);
  machine.options.push_back("--with-shim");
  // The compared cases all dispatch the module; the emulated PC lists the dispatch where the
  // shim stays undispatched (no variable PPI at all), the host's built-in run has none.
  machine.rules.aside.push_back("dispatch");
  machine.alone = [](const capsule_suite::Case &c) { return !c.memory_discovered; };
  machine.check = [](const capsule_suite::Case &c, const capsule_test::ProcessResult &run) {
    return c.memory_discovered ? std::nullopt : module_undispatched(run);
  };
  capsule_suite::Way way = capsule_suite::on_newer_ppi_with_shim(machine, argv[4]);
  capsule_suite::WayFigures figures = capsule_suite::run_suite(suite, {way})[0];
  capsule_suite::fs::remove_all(suite.scratch);
  for (const auto &difference : figures.differences) capsule_suite::print_difference(std::cout, way.name, difference);
  for (const auto &[name, why] : figures.unplaced) std::cout << "skipped " << name << ": " << why << "\n";
  std::cout << "emulated-PC shim suite: " << figures.ran
            << " scenarios on the newer variable PPI with the shim on the emulated PC, as the module answers them on "
               "the older PPI on the host ("
            << figures.checked << " checked on their own), " << figures.unplaced.size() << " skipped, "
            << left_out.size() << " left out (no variable PPI at all), " << figures.differences.size()
            << " differences\n";
  return figures.differences.empty() && figures.ran > 0 ? 0 : 1;
}
