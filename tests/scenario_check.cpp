// Runs the simulator binary on one scenario (or on a capsule file it writes first) through the
// suite runner's host way, and checks its exit status, its report (only the keys the case
// names) and its messages.
//
//   scenario_check SIMULATOR CASE.expect.json [SCENARIO.json]
//
// A case that exits with 2 (a bad input) must print nothing on standard output and exactly
// one line on standard error.
//
// The case file holds: "args" (default ["--json"]), "exit", "report" (a subset of the JSON
// report: objects match key by key, lists element by element), "stdout" and "stderr" (texts
// that must appear), and "capsule" ({"guid", "flags", "size", "header_size", "image_size"})
// for a capsule file to generate and pass with --capsule.
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "process.h"
#include "suite_runner.h"
#include "suite_ways.h"

namespace {

using capsule_test::slurp;
using json = nlohmann::json;

// The host way of the suite runner for this one case: its run held to the case file.
capsule_suite::Way expected_way(const json &expect, const std::string &case_file) {
  capsule_suite::Way way;
  way.name = "host";
  way.alone = [](const capsule_suite::Case &) { return true; };
  way.check = [expect, case_file](const capsule_suite::Case &c,
                                  const capsule_test::ProcessResult &run) -> std::optional<std::string> {
    auto wrong = capsule_suite::against_expectation({}, c, expect, run);
    if (!wrong) return std::nullopt;
    return case_file + ": " + wrong->field + ": expected " + wrong->host + ", got " + wrong->way + "\n--- stdout\n" +
           run.out + "--- stderr\n" + run.err;
  };
  return way;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::cerr << "usage: scenario_check SIMULATOR CASE.expect.json [SCENARIO.json]\n";
    return 2;
  }
  std::string case_file = argv[2];
  capsule_suite::Suite suite;
  suite.simulator = argv[1];
  suite.scratch = capsule_suite::scratch_folder("scenario_check");
  suite.cases = {capsule_suite::expect_case(case_file, argc > 3 ? argv[3] : "", suite.scratch)};
  json expect = json::parse(slurp(case_file));
  capsule_suite::WayFigures figures = capsule_suite::run_suite(suite, {expected_way(expect, case_file)})[0];
  capsule_suite::fs::remove_all(suite.scratch);
  // The host places every scenario: one it cannot place is a failure here.
  for (const auto &[name, why] : figures.unplaced) std::cerr << case_file << ": not placed: " << why << "\n";
  for (const capsule_suite::Difference &difference : figures.differences) std::cerr << difference.way;
  return figures.ran == 1 && figures.differences.empty() ? 0 : 1;
}
