// Every scenario of the simulator's suite through the suite runner in the 32-bit build, on
// the built-in module and on the shipped IA32 image, failing on any difference between the
// reports; a scenario whose memory a 32-bit process cannot hold is counted, with its reason.
//
// It fails too when the image's deepest stack at a service call passes STACK_BUDGET bytes.
//
//   image_suite_check SIMULATOR IMAGE SCENARIO_FOLDER STACK_BUDGET
#include <iostream>
#include <string>

#include "../suite_runner.h"
#include "../suite_ways.h"

int main(int argc, char **argv) {
  if (argc != 5) {
    std::cerr << "usage: image_suite_check SIMULATOR IMAGE SCENARIO_FOLDER STACK_BUDGET\n";
    return 2;
  }
  uint64_t stack_budget = std::stoull(argv[4]);
  capsule_suite::Suite suite;
  suite.simulator = argv[1];
  suite.scratch = capsule_suite::scratch_folder("image_suite");
  suite.cases = capsule_suite::cases_in(argv[3], suite.scratch, false);
  capsule_suite::WayFigures figures = capsule_suite::run_suite(suite, {capsule_suite::image_way(argv[2])})[0];
  capsule_suite::fs::remove_all(suite.scratch);

  for (const auto &difference : figures.differences) capsule_suite::print_difference(std::cout, "image", difference);
  for (const auto &[name, why] : figures.unplaced) std::cout << "skipped " << name << ": " << why << "\n";
  std::cout << "image suite: " << figures.ran << " scenarios run through the image, " << figures.unplaced.size()
            << " skipped, " << figures.differences.size() << " differences\n";
  std::cout << "image suite: deepest stack use of the image at a service call: " << figures.deepest_stack
            << " bytes (" << figures.deepest_case << "; budget " << stack_budget << ")\n";
  if (figures.deepest_stack > stack_budget) std::cout << "the image needs more stack at a service call than its budget\n";
  return figures.differences.empty() && figures.ran > 0 && figures.deepest_stack <= stack_budget ? 0 : 1;
}
