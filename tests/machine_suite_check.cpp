// Runs every scenario of the simulator's suite on the host platform in guarded memory and on
// the emulated PC (--qemu: the module's IA32 image in place from flash, under the test
// firmware's Foundation), a few at a time, and fails on any difference between the reports.
// The capsule cases of the suite (--capsule with the file each describes) run the same way.
// A scenario whose PPIs leave the module's dependency expression false is compared against
// the host's dispatch from the flash image the emulated PC boots (--flash), where the module
// is not dispatched either, not against the built-in run that does not read the expression.
//
//   machine_suite_check SIMULATOR MODULE_PE32 BOOT_BLOCK SCENARIO_FOLDER
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "capsule_case.h"
#include "process.h"
#include "sim/names.h"
#include "tools/scenario.h"
#include "suite_compare.h"
#include "tools/machine_scenario.h"
#include "tools/scenario_json.h"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr size_t kAtATime = 4;

struct Case {
  std::string name;
  std::vector<std::string> arguments;  // after the simulator, before --qemu
  std::vector<std::string> host_only;  // after those, for the host's run alone
};

// What the emulated PC's flash is built from.
struct FlashParts {
  std::vector<uint8_t> te;
  std::vector<uint8_t> boot_block;
};

struct Outcome {
  capsule_test::ProcessResult host;
  capsule_test::ProcessResult machine;
  std::chrono::milliseconds machine_time{0};
};

// The first faulting byte may differ between the host build of the module and its IA32 image,
// so a fault is compared by its page; the stack figure and the faulting instruction are the
// IA32 image's alone. So is how a dispatch from flash calls an entry: the host's build calls
// the module built in, the emulated PC its TE image in place.
json comparable(const std::string &out) {
  json report = json::parse(out, nullptr, false);
  if (report.is_discarded()) return out;
  report.erase("stack_bytes");
  report.erase("fault_instruction");
  if (report.contains("dispatch") && report["dispatch"].is_object()) report["dispatch"].erase("execution");
  capsule_test::compare_fault_by_page(report);
  return report;
}

// A copy of the scenario that asks for guarded memory, as the emulated PC always is; a file
// that is not a JSON object is copied as it is, so both runs refuse it alike.
std::string guarded_copy(const fs::path &scenario, const fs::path &folder) {
  std::string text = capsule_test::slurp(scenario.string());
  json parsed = json::parse(text, nullptr, false);
  if (parsed.is_object() && !parsed.contains("guarded")) {
    parsed["guarded"] = true;
    text = parsed.dump(2);
  }
  fs::path copy = folder / scenario.filename();
  std::ofstream(copy) << text;
  return copy.string();
}

void write_bytes(const std::vector<uint8_t> &bytes, const fs::path &path) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// For a scenario without the memory PPI the module's expression needs: the host's run is a
// dispatch from the very flash image the emulated PC is given for it. None for any other.
std::vector<std::string> dispatch_from_flash(const fs::path &scenario, const FlashParts &parts,
                                             const fs::path &scratch) {
  json parsed = json::parse(capsule_test::slurp(scenario.string()), nullptr, false);
  if (!parsed.is_object() || parsed.value("memory_discovered", true) != false) return {};
  capsule_tool::Scenario read = capsule_tool::parse_scenario(parsed.dump());
  fs::path flash = scratch / (scenario.stem().string() + ".fd");
  write_bytes(capsule_machine::scenario_flash(read, parts.te, parts.boot_block).image, flash);
  return {"--flash", flash.string()};
}

std::vector<Case> suite_cases(const fs::path &scenarios, const FlashParts &parts, const fs::path &scratch) {
  std::vector<fs::path> files;
  for (const auto &file : fs::directory_iterator(scenarios)) files.push_back(file.path());
  std::sort(files.begin(), files.end());
  std::vector<Case> cases;
  for (const fs::path &file : files) {
    std::string name = file.filename().string();
    if (name.ends_with(".expect.json")) {
      json expect = json::parse(capsule_test::slurp(file.string()), nullptr, false);
      if (expect.is_discarded() || !expect.contains("capsule")) continue;
      std::vector<std::string> arguments = {
          "--capsule", capsule_test::write_capsule_case(expect["capsule"], (scratch / (name + ".cap")).string())};
      bool emits = false;
      for (const json &argument : expect.value("args", json::array())) {
        if (argument == "--emit-scenario") emits = true;
        if (argument != "--json") arguments.push_back(argument);
      }
      if (emits) continue;  // nothing is run
      arguments.push_back("--json");
      cases.push_back({name.substr(0, name.size() - 12) + " (capsule)", arguments, {}});
    } else if (name.ends_with(".json")) {
      std::string copy = guarded_copy(file, scratch);
      cases.push_back({file.stem().string(), {"--json", copy}, dispatch_from_flash(copy, parts, scratch)});
    }
  }
  return cases;
}

Outcome run_case(const std::string &simulator, const Case &c) {
  Outcome outcome;
  std::vector<std::string> host = {simulator};
  host.insert(host.end(), c.arguments.begin(), c.arguments.end());
  std::vector<std::string> machine = host;
  machine.push_back("--qemu");
  host.insert(host.end(), c.host_only.begin(), c.host_only.end());
  outcome.host = capsule_test::run_process(host);
  auto started = std::chrono::steady_clock::now();
  outcome.machine = capsule_test::run_process(machine);
  outcome.machine_time =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  return outcome;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    std::cerr << "usage: machine_suite_check SIMULATOR MODULE_PE32 BOOT_BLOCK SCENARIO_FOLDER\n";
    return 2;
  }
  std::string simulator = argv[1];
  std::string module = capsule_test::slurp(argv[2]), boot_block = capsule_test::slurp(argv[3]);
  FlashParts parts{flash::pe32_to_te({module.begin(), module.end()}), {boot_block.begin(), boot_block.end()}};
  fs::path scratch = fs::temp_directory_path() / ("machine_suite." + std::to_string(getpid()));
  fs::create_directories(scratch);
  std::vector<Case> cases = suite_cases(argv[4], parts, scratch);

  auto started = std::chrono::steady_clock::now();
  std::vector<Outcome> outcomes(cases.size());
  for (size_t first = 0; first < cases.size(); first += kAtATime) {
    std::vector<std::future<Outcome>> running;
    for (size_t i = first; i < std::min(cases.size(), first + kAtATime); ++i) {
      running.push_back(std::async(std::launch::async, run_case, simulator, cases[i]));
    }
    for (size_t i = 0; i < running.size(); ++i) outcomes[first + i] = running[i].get();
  }
  auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  fs::remove_all(scratch);

  size_t differences = 0, boots = 0;
  uint64_t deepest_stack = 0;
  std::string deepest_case;
  std::chrono::milliseconds boot_time{0};
  for (size_t i = 0; i < cases.size(); ++i) {
    const Outcome &o = outcomes[i];
    json report = json::parse(o.machine.out, nullptr, false);
    if (!report.is_discarded()) {
      ++boots;
      boot_time += o.machine_time;
      if (report.contains("stack_bytes") && report["stack_bytes"].is_number() &&
          report["stack_bytes"].get<uint64_t>() > deepest_stack) {
        deepest_stack = report["stack_bytes"].get<uint64_t>();
        deepest_case = cases[i].name;
      }
    }
    bool same = o.host.exit_status == o.machine.exit_status && o.host.err == o.machine.err &&
                comparable(o.host.out) == comparable(o.machine.out);
    if (!same) {
      ++differences;
      std::cout << "DIFFERENT " << cases[i].name << ": exit " << o.host.exit_status << " / " << o.machine.exit_status
                << "\n--- host platform, guarded\n"
                << o.host.out << o.host.err << "--- emulated PC\n"
                << o.machine.out << o.machine.err;
    }
  }
  std::cout << "emulated-PC suite: " << cases.size() << " cases run on the host and on the emulated PC, none skipped, "
            << differences << " differences\n";
  std::cout << "emulated-PC suite: " << boots << " boots, " << (boots ? boot_time.count() / boots : 0)
            << " ms a run of the simulator with a boot (flash image built, QEMU started, the module run), "
            << whole.count() << " ms for the whole suite, " << kAtATime << " at a time\n";
  std::cout << "emulated-PC suite: deepest stack use of the image at a service call: " << deepest_stack << " bytes ("
            << deepest_case << ")\n";
  return differences == 0 && !cases.empty() ? 0 : 1;
}
