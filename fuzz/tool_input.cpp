// A scenario the simulator takes is one it can also print and take again, unchanged: that
// is what --emit-scenario promises, for scenarios and for capsule files laid out alike.
#include "fuzz/tool_input.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "scenario/capsule_file.h"
#include "report/capsule_notes.h"
#include "scenario/scenario_json.h"

namespace capsule_fuzz {
namespace {

[[noreturn]] void property_failed(const char *what, const std::string &detail) {
  std::fprintf(stderr, "capsule_fuzz: tool input: %s: %s\n", what, detail.c_str());
  std::abort();
}

void check_one_line(const char *what, const std::string &message) {
  if (message.empty() || message.find('\n') != std::string::npos) property_failed(what, "not one line: " + message);
}

// Prints the scenario, reads it back and prints it again: the two prints must agree.
void check_round_trip(const capsule_tool::Scenario &scenario, const char *what) {
  std::string printed = capsule_tool::scenario_to_json(scenario).dump();
  try {
    std::string again = capsule_tool::scenario_to_json(capsule_tool::parse_scenario(printed)).dump();
    if (again != printed) property_failed(what, "printed as " + printed + ", read back as " + again);
  } catch (const capsule_tool::ScenarioError &error) {
    property_failed(what, "its own print is refused: " + error.where + ": " + error.what());
  }
}

void check_as_scenario(const uint8_t *data, size_t size) {
  capsule_tool::Scenario scenario;
  try {
    scenario = capsule_tool::parse_scenario(std::string(reinterpret_cast<const char *>(data), size));
  } catch (const capsule_tool::ScenarioError &error) {
    check_one_line("a refused scenario", error.where + ": " + error.what());
    return;
  }
  check_round_trip(scenario, "a scenario");
}

// The layout comes from the last byte, so that every way of laying a capsule out is tried.
capsule_tool::CapsuleLayout layout_for(const uint8_t *data, size_t size) {
  capsule_tool::CapsuleLayout layout;
  uint8_t choice = size == 0 ? 0 : data[size - 1];
  layout.blocks = 1u + (choice & 7u);
  layout.chained = (choice & 0x10u) != 0;
  layout.via_hob = (choice & 0x20u) != 0;
  return layout;
}

void check_as_capsule(const uint8_t *data, size_t size) {
  std::vector<uint8_t> file(data, data + size);
  capsule_tool::CapsuleLayout layout = layout_for(data, size);
  capsule_tool::Scenario scenario;
  try {
    scenario = capsule_tool::capsule_file_scenario(file, layout);
  } catch (const std::invalid_argument &error) {
    check_one_line("a refused capsule file", error.what());
    return;
  }
  auto facts = capsule_tool::capsule_file_facts(file);
  if (!facts) property_failed("a capsule file", "taken up although it holds no whole header");
  for (const capsule_tool::CapsuleNote &note : capsule_tool::capsule_notes(*facts, layout.via_hob)) {
    check_one_line("a note on a capsule file", note.text);
  }
  check_round_trip(scenario, "a capsule file's scenario");
}

}  // namespace

void check_tool_input(const uint8_t *data, size_t size) {
  check_as_scenario(data, size);
  check_as_capsule(data, size);
}

}  // namespace capsule_fuzz
