// capsule-handoff-sim: its options read, and the scenario it runs: a scenario file, a capsule
// file laid out as the options say, or the embedded default.
#include "tools/simulator.h"

#include "report/names.h"
#include "scenario/capsule_file.h"
#include "scenario/messages.h"
#include "scenario/numbers.h"
#include "scenario/scenario_json.h"
#include "tools/input_file.h"

namespace capsule_handoff_sim {

std::vector<uint8_t> read_file(const std::string &path) {
  try {
    return capsule_tool::read_input_file(path);
  } catch (const capsule_tool::InputFileError &error) {
    throw BadInput{error.what()};
  }
}

constexpr uint64_t kMostSeconds = 3600;

unsigned parse_time_limit(const std::string &text) {
  std::string problem;
  auto seconds = capsule_tool::parse_number(text, 0xFFFFFFFF, problem);
  if (!seconds) throw BadInput{"--time-limit: " + problem};
  if (*seconds == 0 || *seconds > kMostSeconds)
    throw BadInput{"--time-limit: a time limit is 1 to " + std::to_string(kMostSeconds) + " seconds, got " + text};
  return static_cast<unsigned>(*seconds);
}

namespace {

uint32_t parse_blocks(const std::string &text) {
  std::string problem;
  auto blocks = capsule_tool::parse_number(text, 0xFFFFFFFF, problem);
  if (!blocks) throw BadInput{"--blocks: " + problem};
  return static_cast<uint32_t>(*blocks);
}

uint32_t parse_boot_mode(const std::string &text) {
  if (auto mode = capsule_tool::boot_mode_from_name(text)) return *mode;
  std::string problem;
  if (auto mode = capsule_tool::parse_number(text, 0xFFFFFFFF, problem)) return static_cast<uint32_t>(*mode);
  throw BadInput{"--boot-mode: " + problem + "; a boot mode is a number such as 0x12, or a name"};
}

std::optional<EFI_STATUS> parse_handoff(const std::string &text) {
  if (text == "absent") return std::nullopt;
  if (auto status = capsule_tool::parse_status_text(text)) return status;
  throw BadInput{"--handoff: " + capsule_tool::in_quotes(text) +
                 " is not a status name, a number (decimal, or hex after 0x) or \"absent\""};
}

// The options are read before the file, so that a mistyped option is told at once.
capsule_tool::Scenario load_capsule(const Options &options, std::vector<capsule_tool::CapsuleNote> &notes) {
  capsule_tool::CapsuleLayout layout;
  layout.blocks = parse_blocks(options.blocks);
  layout.chained = options.chained;
  layout.via_hob = options.via_hob;
  layout.boot_mode = parse_boot_mode(options.boot_mode);
  layout.handoff = parse_handoff(options.handoff);
  std::vector<uint8_t> bytes = read_file(options.capsule_file);
  try {
    capsule_tool::Scenario scenario = capsule_tool::capsule_file_scenario(bytes, layout);
    if (auto facts = capsule_tool::capsule_file_facts(bytes))
      notes = capsule_tool::capsule_notes(*facts, layout.via_hob);
    return scenario;
  } catch (const std::invalid_argument &error) {
    throw BadInput{options.capsule_file + ": " + error.what()};
  }
}

}  // namespace

Loaded load(const Options &options) {
  Loaded loaded;
  if (!options.capsule_file.empty()) {
    loaded.source = "capsule file " + options.capsule_file;
    loaded.scenario = load_capsule(options, loaded.notes);
    return loaded;
  }
  std::string text = capsule_tool::default_scenario_text();
  std::string name = "the built-in default";
  if (!options.scenario_file.empty()) {
    name = options.scenario_file;
    std::vector<uint8_t> bytes = read_file(options.scenario_file);
    text.assign(bytes.begin(), bytes.end());
  }
  loaded.source = options.scenario_file.empty() ? "the default scenario" : "scenario " + options.scenario_file;
  try {
    loaded.scenario = capsule_tool::parse_scenario(text);
  } catch (const capsule_tool::ScenarioError &error) {
    throw BadInput{name + ": " + error.where + ": " + error.what()};
  }
  return loaded;
}

std::string notes_text(const std::vector<capsule_tool::CapsuleNote> &notes) {
  if (notes.empty()) return "";
  std::string text = "Notes on the capsule file:\n";
  for (const capsule_tool::CapsuleNote &note : notes) {
    text += std::string("  ") + (note.changes_answer ? "changes the answer: " : "no change to the answer: ") +
            note.text + "\n";
  }
  return text + "\n";
}

nlohmann::ordered_json notes_json(const std::vector<capsule_tool::CapsuleNote> &notes) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const capsule_tool::CapsuleNote &note : notes) {
    list.push_back({{"text", note.text}, {"changes_answer", note.changes_answer}});
  }
  return list;
}

void stage_for_as_os(const Options &options, Loaded &loaded, capsule_tool::Scenario &first_boot,
                     std::vector<uint8_t> &capsule) {
  first_boot = loaded.scenario;
  if (!options.as_os) return;
  capsule = read_file(options.capsule_file);
  first_boot.memory.clear();
  first_boot.variable.reset();
  loaded.scenario = capsule_machine::staged_scenario(first_boot, capsule, options.scattered);
}

}  // namespace capsule_handoff_sim
