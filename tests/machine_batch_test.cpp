// Many scenarios in one QEMU process give what one process for each gives: every scenario file
// of the suite booted both ways, record for record; and a hang or a triple fault in the middle
// of a batch ends its own boot alone, the boots around it unchanged, and leaves nothing of its
// own to them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <variant>

#include "flash/pe_coff_writer.h"
#include "machine/memory_layout.h"
#include "qemu/machine_batch.h"
#include "records/boot_mode.h"
#include "scenario/scenario_json.h"

namespace capsule_test {
namespace {

using capsule_machine::BatchInput;
using capsule_machine::MachineRun;
using capsule_machine::Outcome;
using capsule_machine::Event;

std::vector<uint8_t> read_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

capsule_machine::RunOptions options() {
  capsule_machine::RunOptions options;
  options.qemu = CAPSULE_MACHINE_QEMU;
  options.timeout = std::chrono::milliseconds(5000);
  return options;
}

// A record as the comparison sees it: the Foundation's by type and bytes (not where it lay on
// the console), the harness's in words. Where the guard's frames end is left out: a batch's
// store takes frames of its own, which no PEIM sees.
std::string comparable(const Event &record) {
  if (const auto *foundation = std::get_if<capsule_machine::FoundationEvent>(&record)) {
    std::string text = "foundation " + std::to_string(foundation->type) + ":";
    for (uint8_t byte : foundation->body) text += " " + std::to_string(byte);
    return text;
  }
  if (const auto *guard = std::get_if<capsule_machine::GuardOn>(&record)) {
    capsule_machine::GuardOn without_frames = *guard;
    without_frames.frames_end = 0;
    return capsule_machine::describe(without_frames);
  }
  return capsule_machine::describe(record);
}

std::vector<std::string> comparable(const MachineRun &run) {
  std::vector<std::string> out = {"outcome " + std::to_string(static_cast<int>(run.outcome)) + ", QEMU status " +
                                  std::to_string(run.qemu_status)};
  for (const Event &record : run.events) out.push_back(comparable(record));
  return out;
}

struct SuiteScenario {
  std::string name;
  capsule_tool::Scenario scenario;
};

// Every scenario file of the suite that reads (the rest are bad input, refused before a boot).
std::vector<SuiteScenario> suite_scenarios() {
  std::vector<SuiteScenario> out;
  for (const auto &entry : std::filesystem::directory_iterator(CAPSULE_SCENARIOS)) {
    std::string name = entry.path().filename().string();
    if (name.size() < 5 || name.ends_with(".expect.json") || !name.ends_with(".json")) continue;
    std::ifstream in(entry.path());
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    try {
      out.push_back({name, capsule_tool::parse_scenario(text)});
    } catch (const std::exception &) {
    }
  }
  std::sort(out.begin(), out.end(), [](const auto &a, const auto &b) { return a.name < b.name; });
  return out;
}

TEST(MachineBatch, GivesTheSuiteWhatOneProcessForEachGives) {
  std::vector<uint8_t> te = flash::pe32_to_te(read_bytes(CAPSULE_MACHINE_MODULE));
  std::vector<uint8_t> boot_block = read_bytes(CAPSULE_MACHINE_BOOT_BLOCK);
  std::vector<SuiteScenario> suite = suite_scenarios();
  ASSERT_GT(suite.size(), 40u);
  std::vector<capsule_machine::BatchScenario> batch;
  for (const SuiteScenario &item : suite) batch.push_back({&item.scenario, {}, {}});
  std::vector<capsule_machine::BatchScenarioRun> batched = capsule_machine::run_scenarios(batch, te, boot_block, options());
  ASSERT_EQ(batched.size(), suite.size());
  size_t booted = 0;
  for (size_t index = 0; index < suite.size(); ++index) {
    SCOPED_TRACE(suite[index].name);
    std::string single_cannot;
    capsule_machine::ScenarioRun single;
    try {
      single = capsule_machine::run_scenario(suite[index].scenario, te, boot_block, options());
    } catch (const std::invalid_argument &error) {
      single_cannot = error.what();
    }
    EXPECT_EQ(batched[index].cannot_run, single_cannot);
    if (!single_cannot.empty()) continue;
    ++booted;
    EXPECT_EQ(comparable(batched[index].run.machine), comparable(single.machine));
    EXPECT_EQ(batched[index].run.run.problem, single.run.problem);
  }
  EXPECT_GT(booted, 40u);
}

// A run across a warm reset keeps its own two boots in a batch, and the input after it starts
// afresh: the marker tells the one from the other.
TEST(MachineBatch, KeepsARunAcrossAWarmResetToItself) {
  std::vector<uint8_t> te = flash::pe32_to_te(read_bytes(CAPSULE_MACHINE_MODULE));
  std::vector<uint8_t> boot_block = read_bytes(CAPSULE_MACHINE_BOOT_BLOCK);
  std::ifstream in(std::string(CAPSULE_SCENARIOS) + "/single_block.json");
  capsule_tool::Scenario scenario =
      capsule_tool::parse_scenario({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
  capsule_machine::AcrossReset across{true, true};
  std::vector<capsule_machine::BatchScenario> batch = {{&scenario, across, {}}, {&scenario, {}, {}}, {&scenario, across, {}}};
  std::vector<capsule_machine::BatchScenarioRun> batched = capsule_machine::run_scenarios(batch, te, boot_block, options());
  ASSERT_EQ(batched.size(), 3u);
  for (size_t index = 0; index < batch.size(); ++index) {
    SCOPED_TRACE(index);
    capsule_machine::ScenarioRun single =
        capsule_machine::run_scenario(scenario, te, boot_block, options(), batch[index].reset);
    EXPECT_EQ(comparable(batched[index].run.machine), comparable(single.machine));
  }
  // Across the reset the module took the capsule up in a flash-update boot; the plain boot
  // between the two gave no boot mode of its own choosing.
  EXPECT_EQ(batched[0].run.run.boot_mode_chosen->boot_mode, static_cast<uint32_t>(BOOT_ON_FLASH_UPDATE));
  EXPECT_FALSE(batched[1].run.run.boot_mode_chosen.has_value());
}

// Three boots of the suite's single-block scenario with a hang and a triple fault between them.
TEST(MachineBatch, AHangAndATripleFaultEndOnlyTheirOwnBoot) {
  std::vector<uint8_t> te = flash::pe32_to_te(read_bytes(CAPSULE_MACHINE_MODULE));
  std::vector<uint8_t> boot_block = read_bytes(CAPSULE_MACHINE_BOOT_BLOCK);
  std::ifstream in(std::string(CAPSULE_SCENARIOS) + "/single_block.json");
  capsule_tool::Scenario scenario =
      capsule_tool::parse_scenario({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
  capsule_machine::RunOptions short_watch = options();
  short_watch.timeout = std::chrono::milliseconds(1500);
  capsule_machine::ScenarioRun single = capsule_machine::run_scenario(scenario, te, boot_block, short_watch);
  ASSERT_EQ(single.machine.outcome, Outcome::finished);

  flash::flash_image flash = capsule_machine::scenario_flash(scenario, te, boot_block);
  capsule_machine::FlashUnits units = capsule_machine::split_flash(flash.image, flash.peim_volume_offset);
  auto base = static_cast<uint32_t>(flash.base);
  BatchInput boot{capsule_machine::encode_input(capsule_machine::scenario_input(scenario, base)), units.store};
  auto probe = [&](capsule_machine::ProbeKind kind) {
    capsule_machine::MachineInput input;
    input.flash_base = base;
    input.probes = {{kind, 0, 0}};
    return BatchInput{capsule_machine::encode_input(input), units.store};
  };
  std::vector<MachineRun> runs = capsule_machine::run_batch(
      short_watch, units.code,
      {boot, probe(capsule_machine::ProbeKind::hang), boot, probe(capsule_machine::ProbeKind::triple_fault), boot});
  ASSERT_EQ(runs.size(), 5u);
  for (size_t index : {0u, 2u, 4u}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(comparable(runs[index]), comparable(single.machine));
  }
  EXPECT_EQ(runs[1].outcome, Outcome::did_not_return);
  EXPECT_EQ(runs[3].outcome, Outcome::reset);
  // The triple fault's boot got as far as its guard, and no further.
  ASSERT_FALSE(runs[3].events.empty());
  EXPECT_TRUE(std::holds_alternative<capsule_machine::GuardOn>(runs[3].events.back()));
}

// A boot that placed pages and then triple faulted never reached its end, yet the next input's
// boot clears the frames it took: none of its bytes are left in RAM when the batch is over.
TEST(MachineBatch, ClearsTheFramesOfABootThatTripleFaulted) {
  std::vector<uint8_t> te = flash::pe32_to_te(read_bytes(CAPSULE_MACHINE_MODULE));
  std::vector<uint8_t> boot_block = read_bytes(CAPSULE_MACHINE_BOOT_BLOCK);
  std::ifstream in(std::string(CAPSULE_SCENARIOS) + "/single_block.json");
  capsule_tool::Scenario scenario =
      capsule_tool::parse_scenario({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
  flash::flash_image flash = capsule_machine::scenario_flash(scenario, te, boot_block);
  capsule_machine::FlashUnits units = capsule_machine::split_flash(flash.image, flash.peim_volume_offset);
  auto base = static_cast<uint32_t>(flash.base);

  const std::string mark = "left by a boot: ";  // 16 bytes, over and over in 64 pages
  std::vector<uint8_t> marked_bytes(64 * 4096);
  for (size_t at = 0; at < marked_bytes.size(); ++at) marked_bytes[at] = static_cast<uint8_t>(mark[at % mark.size()]);
  capsule_machine::MachineInput marked;
  marked.flash_base = base;
  ASSERT_TRUE(marked.place(0x00400000, marked_bytes));
  marked.probes = {{capsule_machine::ProbeKind::triple_fault, 0, 0}};
  BatchInput boot{capsule_machine::encode_input(capsule_machine::scenario_input(scenario, base)), units.store};

  std::filesystem::path folder = std::filesystem::temp_directory_path() / ("batch-frames." + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  capsule_machine::RunOptions kept = options();
  kept.memory_file = (folder / "ram").string();
  std::vector<MachineRun> runs = capsule_machine::run_batch(
      kept, units.code, {{capsule_machine::encode_input(marked), units.store}, boot});
  std::vector<uint8_t> ram = read_bytes(kept.memory_file);
  std::filesystem::remove_all(folder);

  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].outcome, Outcome::reset);
  EXPECT_EQ(runs[1].outcome, Outcome::finished);
  ASSERT_GE(ram.size(), size_t{MACHINE_HARNESS_BASE});
  auto frames = ram.begin() + MACHINE_FRAMES_BASE, frames_end = ram.begin() + MACHINE_HARNESS_BASE;
  EXPECT_EQ(std::search(frames, frames_end, mark.begin(), mark.end()), frames_end);
}

}  // namespace
}  // namespace capsule_test
