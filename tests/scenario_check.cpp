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

// Every key of `expected` matches in `actual`; lists match in length and element by element.
bool matches(const json &expected, const json &actual, const std::string &path, std::string &why) {
  if (expected.is_object()) {
    if (!actual.is_object()) {
      why = path + ": expected an object, got " + actual.dump();
      return false;
    }
    for (const auto &[key, value] : expected.items()) {
      if (!actual.contains(key)) {
        why = path + "." + key + ": missing";
        return false;
      }
      if (!matches(value, actual[key], path + "." + key, why)) return false;
    }
    return true;
  }
  if (expected.is_array()) {
    if (!actual.is_array() || actual.size() != expected.size()) {
      why = path + ": expected " + expected.dump() + ", got " + actual.dump();
      return false;
    }
    for (size_t i = 0; i < expected.size(); ++i) {
      if (!matches(expected[i], actual[i], path + "[" + std::to_string(i) + "]", why)) return false;
    }
    return true;
  }
  if (expected != actual) {
    why = path + ": expected " + expected.dump() + ", got " + actual.dump();
    return false;
  }
  return true;
}

// The host way of the suite runner for this one case: its run checked against the case file.
capsule_suite::Way expected_way(const json &expect, const std::string &case_file) {
  capsule_suite::Way way;
  way.name = "host";
  way.alone = [](const capsule_suite::Case &) { return true; };
  way.check = [expect, case_file](const capsule_suite::Case &,
                                  const capsule_test::ProcessResult &run) -> std::optional<std::string> {
    std::string failures;
    auto failed = [&](const std::string &what) { failures += case_file + ": " + what + "\n"; };
    if (run.exit_status != expect.value("exit", 0)) {
      failed("exit status " + std::to_string(run.exit_status) + ", expected " + std::to_string(expect.value("exit", 0)));
    }
    if (run.exit_status == 2 && (!run.out.empty() || run.err.empty() || run.err.find('\n') != run.err.size() - 1)) {
      failed("a refused input must give exactly one line on stderr and nothing on stdout");
    }
    if (expect.contains("report")) {
      std::string why;
      try {
        if (!matches(expect["report"], json::parse(run.out), "report", why)) failed(why);
      } catch (const json::parse_error &error) {
        failed(std::string("the report is not JSON: ") + error.what());
      }
    }
    for (const char *stream : {"stdout", "stderr"}) {
      if (!expect.contains(stream)) continue;
      const std::string &text = std::string(stream) == "stdout" ? run.out : run.err;
      for (const json &needle : expect[stream]) {
        if (text.find(needle.get<std::string>()) == std::string::npos) {
          failed(std::string(stream) + " lacks \"" + needle.get<std::string>() + "\"");
        }
      }
    }
    if (failures.empty()) return std::nullopt;
    return failures + "--- stdout\n" + run.out + "--- stderr\n" + run.err;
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
