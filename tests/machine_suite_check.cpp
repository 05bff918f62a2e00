// Every scenario of the simulator's suite and every capsule case it describes through the
// suite runner, on the host platform in guarded memory and on the emulated PC (--qemu: the
// module's IA32 image in place from flash, under the test firmware's Foundation), a few at a
// time, failing on any difference between the reports (suite_machine_way.h has the rules).
//
//   machine_suite_check SIMULATOR MODULE_PE32 BOOT_BLOCK SCENARIO_FOLDER
#include <chrono>
#include <iomanip>
#include <iostream>
#include <string>

#include "process.h"
#include "suite_machine_way.h"
#include "suite_runner.h"
#include "suite_ways.h"

int main(int argc, char **argv) {
  if (argc != 5) {
    std::cerr << "usage: machine_suite_check SIMULATOR MODULE_PE32 BOOT_BLOCK SCENARIO_FOLDER\n";
    return 2;
  }
  std::string module = capsule_test::slurp(argv[2]), boot_block = capsule_test::slurp(argv[3]);
  capsule_suite::Suite suite;
  suite.simulator = argv[1];
  suite.scratch = capsule_suite::scratch_folder("machine_suite");
  suite.cases = capsule_suite::cases_in(argv[4], suite.scratch, true);
  capsule_suite::Way way = capsule_suite::machine_way({module.begin(), module.end()},
                                                      {boot_block.begin(), boot_block.end()}, suite.scratch);
  auto started = std::chrono::steady_clock::now();
  capsule_suite::WayFigures figures = capsule_suite::run_suite(suite, {way})[0];
  auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  capsule_suite::fs::remove_all(suite.scratch);

  for (const auto &difference : figures.differences) capsule_suite::print_difference(std::cout, way.name, difference);
  for (const auto &[name, why] : figures.unplaced) std::cout << "skipped " << name << ": " << why << "\n";
  std::cout << "emulated-PC suite: " << figures.ran << " cases run on the host and on the emulated PC, ";
  if (figures.unplaced.empty()) {
    std::cout << "none skipped, ";
  } else {
    std::cout << figures.unplaced.size() << " skipped, ";
  }
  std::cout << figures.differences.size() << " differences\n";
  std::cout << "emulated-PC suite: " << figures.reports << " boots, "
            << (figures.reports ? figures.report_time.count() / static_cast<long>(figures.reports) : 0)
            << " ms a run of the simulator with a boot, its share of its batch (flash image built, the boot, the "
               "module run), "
            << whole.count() << " ms for the whole suite, " << suite.at_a_time << " at a time\n";
  // The emulated PC's runs are given to the simulator in one batch: its CPU and QEMU's over the
  // suite's cases.
  std::cout << "emulated-PC suite: " << std::fixed << std::setprecision(1)
            << (figures.ran ? static_cast<double>(figures.cpu.count()) / 1000.0 / static_cast<double>(figures.ran) : 0.0)
            << " ms of CPU per case on the emulated PC (the simulator and QEMU), all its runs in one batch\n";
  std::cout << "emulated-PC suite: deepest stack use of the image at a service call: " << figures.deepest_stack
            << " bytes (" << figures.deepest_case << ")\n";
  return figures.differences.empty() && figures.ran > 0 ? 0 : 1;
}
