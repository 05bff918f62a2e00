// capsule-handoff-sim: runs the capsule hand-off module once on the host platform, from a
// scenario file, a capsule file or the embedded default, and reports what it did.
#include <CLI/CLI.hpp>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "capsule_handoff/capsule_handoff.h"
#include "records/boot_mode.h"
#include "sim/names.h"
#include "sim/pe_image.h"
#include "sim/platform.h"
#include "tools/capsule_file.h"
#include "tools/report.h"
#include "tools/run_model.h"
#include "tools/scenario_json.h"

namespace {

constexpr int kExitError = 1;
constexpr int kExitUsage = 2;

struct Options {
  std::string scenario_file;
  std::string capsule_file;
  uint32_t blocks = 1;
  bool chained = false;
  std::string boot_mode = "0x12";
  std::string handoff = "EFI_SUCCESS";
  bool via_hob = false;
  std::string image_file;
  bool json = false;
  bool emit_scenario = false;
};

struct BadInput {
  std::string message;
};

std::string read_file(const std::string &path, uint64_t limit) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw BadInput{path + ": cannot be read"};
  file.seekg(0, std::ios::end);
  auto size = static_cast<uint64_t>(file.tellg());
  if (size > limit) throw BadInput{path + ": larger than the simulator takes"};
  file.seekg(0);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

uint32_t parse_boot_mode(const std::string &text) {
  const std::pair<const char *, EFI_BOOT_MODE> names[] = {
      {"BOOT_WITH_FULL_CONFIGURATION", BOOT_WITH_FULL_CONFIGURATION},
      {"BOOT_WITH_MINIMAL_CONFIGURATION", BOOT_WITH_MINIMAL_CONFIGURATION},
      {"BOOT_ASSUMING_NO_CONFIGURATION_CHANGES", BOOT_ASSUMING_NO_CONFIGURATION_CHANGES},
      {"BOOT_ON_S3_RESUME", BOOT_ON_S3_RESUME},
      {"BOOT_ON_FLASH_UPDATE", BOOT_ON_FLASH_UPDATE},
      {"BOOT_IN_RECOVERY_MODE", BOOT_IN_RECOVERY_MODE},
  };
  for (const auto &[name, mode] : names) {
    if (text == name) return mode;
  }
  try {
    size_t used = 0;
    unsigned long long value = std::stoull(text, &used, 0);
    if (used == text.size() && value <= 0xFFFFFFFF) return static_cast<uint32_t>(value);
  } catch (const std::exception &) {
  }
  throw BadInput{"--boot-mode: \"" + text + "\" is not a boot mode (a number such as 0x12, or a name)"};
}

std::optional<EFI_STATUS> parse_handoff(const std::string &text) {
  if (text == "absent") return std::nullopt;
  if (auto status = capsule_tool::parse_status_text(text)) return status;
  throw BadInput{"--handoff: \"" + text + "\" is not a status name, a hex value or \"absent\""};
}

capsule_sim::Scenario load_scenario(const Options &options, std::string &source) {
  if (!options.capsule_file.empty()) {
    source = "capsule file " + options.capsule_file;
    std::string bytes = read_file(options.capsule_file, capsule_tool::kMaxCapsuleFile + 1);
    capsule_tool::CapsuleLayout layout;
    layout.blocks = options.blocks;
    layout.chained = options.chained;
    layout.via_hob = options.via_hob;
    layout.boot_mode = parse_boot_mode(options.boot_mode);
    layout.handoff = parse_handoff(options.handoff);
    try {
      return capsule_tool::capsule_file_scenario(std::vector<uint8_t>(bytes.begin(), bytes.end()), layout);
    } catch (const std::invalid_argument &error) {
      throw BadInput{options.capsule_file + ": " + error.what()};
    }
  }
  std::string text = capsule_tool::default_scenario_text();
  std::string name = "the built-in default";
  if (!options.scenario_file.empty()) {
    name = options.scenario_file;
    text = read_file(options.scenario_file, 512ull << 20);
  }
  source = options.scenario_file.empty() ? "the default scenario" : "scenario " + options.scenario_file;
  try {
    return capsule_tool::parse_scenario(text);
  } catch (const capsule_tool::ScenarioError &error) {
    throw BadInput{name + ": " + error.where + ": " + error.what()};
  }
}

int run(const Options &options) {
  std::string source;
  capsule_sim::Scenario scenario = load_scenario(options, source);
  if (options.emit_scenario) {
    std::cout << capsule_tool::scenario_to_json(scenario).dump(2) << "\n";
    return 0;
  }
  // The image is loaded before the platform takes its memory, and refused before any run.
  std::optional<capsule_sim::Pe32Image> image;
  EFI_PEIM_ENTRY_POINT2 entry = CapsuleHandoffPeimEntry;
  if (!options.image_file.empty()) {
    std::string bytes = read_file(options.image_file, 64ull << 20);
    try {
      image.emplace(std::vector<uint8_t>(bytes.begin(), bytes.end()));
      entry = image->load();
    } catch (const capsule_sim::ImageError &error) {
      throw BadInput{options.image_file + ": " + error.what()};
    }
  }
  std::optional<capsule_sim::Platform> platform;
  try {
    platform.emplace(scenario);
  } catch (const std::exception &error) {
    throw BadInput{source + ": cannot be set up: " + error.what()};
  }
  capsule_tool::RunReport report;
  report.source = image ? source + ", on the image " + options.image_file : source;
  report.entry_boot_mode = scenario.boot_mode;
  report.boot = capsule_tool::model_boot(platform->memory(), scenario, platform->layout().hob_list);
  report.result = platform->run_entry(entry);
  report.record = &platform->record();
  if (options.json) {
    std::cout << capsule_tool::json_report(report).dump(2) << "\n";
  } else {
    std::cout << capsule_tool::text_report(report);
  }
  bool error = report.result.fault || EFI_ERROR(*report.result.status);
  return error ? kExitError : 0;
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{
      "Runs the capsule hand-off PEIM once on a simulated platform and reports every service call, status code,\n"
      "page, copy and HOB, the capsule handed over, the final boot mode and the result.\n"
      "With no argument it runs a built-in flash-update boot with a single-block capsule.",
      "capsule-handoff-sim"};
  Options options;
  auto *scenario =
      app.add_option("SCENARIO", options.scenario_file, "Scenario file (JSON) to run")->check(CLI::ExistingFile);
  auto *capsule =
      app.add_option("--capsule", options.capsule_file,
                     "Capsule file (EFI_CAPSULE_HEADER first) to lay into memory as a descriptor list and run")
          ->check(CLI::ExistingFile)
          ->excludes(scenario);
  app.add_option("--blocks", options.blocks, "Scatter the capsule over N data blocks (default 1)")->needs(capsule);
  app.add_flag("--chained", options.chained, "Put each descriptor in its own array, joined by continuation entries")
      ->needs(capsule);
  app.add_option("--boot-mode", options.boot_mode, "Boot mode at entry: a number or a name (default 0x12)")
      ->needs(capsule);
  app.add_option("--handoff", options.handoff,
                 "What HandleCapsule answers: a status name, a hex value, or 'absent' for no hand-off PPI "
                 "(default EFI_SUCCESS)")
      ->needs(capsule);
  app.add_flag("--via-hob", options.via_hob,
               "Publish the capsule through an existing capsule HOB instead of the variable")
      ->needs(capsule);
  app.add_option("--image", options.image_file,
                 "Run this IA32 PE32 image of the module (CapsuleHandoffPei.efi) instead of the built-in module; "
                 "32-bit build only")
      ->check(CLI::ExistingFile);
  auto *json = app.add_flag("--json", options.json, "Print the report as one JSON object");
  app.add_flag("--emit-scenario", options.emit_scenario, "Print the scenario JSON that would be run, and do not run it")
      ->excludes(json);
  app.footer(
      "Exit status: 0 when the module returned success or a warning, 1 when it returned an error (or faulted in\n"
      "guarded memory), 2 for bad usage or a scenario or capsule file that cannot be used.");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &error) {
    int code = app.exit(error);
    return code == 0 ? 0 : kExitUsage;
  }
  try {
    return run(options);
  } catch (const BadInput &bad) {
    std::cerr << "capsule-handoff-sim: " << bad.message << "\n";
    return kExitUsage;
  }
}
