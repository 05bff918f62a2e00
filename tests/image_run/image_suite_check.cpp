// Runs every scenario of the simulator's suite twice in the 32-bit build, on the built-in
// module and on the shipped IA32 image, and fails on any difference between the reports.
// A scenario whose memory a 32-bit process cannot hold is skipped, with its reason.
//
// It fails too when the image's deepest stack at a service call passes STACK_BUDGET bytes.
//
//   image_suite_check SIMULATOR IMAGE SCENARIO_FOLDER STACK_BUDGET
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../process.h"
#include "../suite_compare.h"

namespace {

using json = nlohmann::json;

// The first faulting byte may differ between two builds of the same code, so a fault is
// compared by its page. Only the image's report has the fields of a confined run.
json comparable(const std::string &out) {
  json report = json::parse(out, nullptr, false);
  if (report.is_discarded()) return out;
  report.erase("stack_bytes");  // two different builds of the module
  report.erase("fault_instruction");
  report.erase("stopped");
  capsule_test::compare_fault_by_page(report);
  return report;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    std::cerr << "usage: image_suite_check SIMULATOR IMAGE SCENARIO_FOLDER STACK_BUDGET\n";
    return 2;
  }
  uint64_t stack_budget = std::stoull(argv[4]);
  std::string simulator = argv[1];
  std::string image = argv[2];
  std::vector<std::filesystem::path> scenarios;
  for (const auto &file : std::filesystem::directory_iterator(argv[3])) {
    std::string name = file.path().filename().string();
    if (name.size() > 5 && name.ends_with(".json") && !name.ends_with(".expect.json")) scenarios.push_back(file.path());
  }
  std::sort(scenarios.begin(), scenarios.end());

  size_t compared = 0;
  uint64_t deepest_stack = 0;
  std::string deepest_scenario;
  size_t differences = 0;
  std::vector<std::string> skipped;
  for (const auto &scenario : scenarios) {
    std::string name = scenario.stem().string();
    auto built_in = capsule_test::run_process({simulator, "--json", scenario.string()});
    auto shipped = capsule_test::run_process({simulator, "--json", "--image", image, scenario.string()});
    if (capsule_test::cannot_be_placed(built_in) || capsule_test::cannot_be_placed(shipped)) {
      skipped.push_back(
          name + ": " +
          capsule_test::first_line(capsule_test::cannot_be_placed(built_in) ? built_in.err : shipped.err));
      continue;
    }
    ++compared;
    json image_report = json::parse(shipped.out, nullptr, false);
    if (!image_report.is_discarded() && image_report.contains("stack_bytes") &&
        image_report["stack_bytes"].is_number() && image_report["stack_bytes"].get<uint64_t>() > deepest_stack) {
      deepest_stack = image_report["stack_bytes"].get<uint64_t>();
      deepest_scenario = name;
    }
    bool same = built_in.exit_status == shipped.exit_status && built_in.err == shipped.err &&
                comparable(built_in.out) == comparable(shipped.out);
    if (!same) {
      ++differences;
      std::cout << "DIFFERENT " << name << ": exit " << built_in.exit_status << " / " << shipped.exit_status << "\n"
                << "--- built-in module\n"
                << built_in.out << built_in.err << "--- image\n"
                << shipped.out << shipped.err;
    }
  }
  for (const std::string &reason : skipped) std::cout << "skipped " << reason << "\n";
  std::cout << "image suite: " << compared << " scenarios run through the image, " << skipped.size() << " skipped, "
            << differences << " differences\n";
  std::cout << "image suite: deepest stack use of the image at a service call: " << deepest_stack << " bytes ("
            << deepest_scenario << "; budget " << stack_budget << ")\n";
  if (deepest_stack > stack_budget) std::cout << "the image needs more stack at a service call than its budget\n";
  return differences == 0 && compared > 0 && deepest_stack <= stack_budget ? 0 : 1;
}
