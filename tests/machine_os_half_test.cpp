// The whole update loop on the emulated PC: a first boot that plays the operating system
// (stages a capsule file, writes the update variable into the store's pflash unit, resets)
// and the boot after it; both stagings of one capsule; and a cut after every program of an
// append and of an update, by a power cut (a new QEMU process, RAM lost) and by a warm reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <map>

#include "scenario/handoff_calls.h"
#include "flash/pe_coff_writer.h"
#include "flash/text.h"
#include "flash/variable_store_image.h"
#include "flash/variable_store_reader.h"
#include "flash/variable_store_writer.h"
#include "records/capsule.h"
#include "records/capsule_update_variable.h"
#include "records/variable_store.h"
#include "nlohmann/json.hpp"
#include "process.h"
#include "report/names.h"
#include "scenario/handoff_calls.h"
#include "qemu/machine_os_half.h"

namespace capsule_test {
namespace {

using capsule_machine::AsOsOptions;
using capsule_machine::AsOsRun;
using capsule_machine::CutBy;
using capsule_machine::Outcome;

std::vector<uint8_t> read_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const std::vector<uint8_t> &te() {
  static const std::vector<uint8_t> bytes = flash::pe32_to_te(read_bytes(CAPSULE_MACHINE_MODULE));
  return bytes;
}
const std::vector<uint8_t> &boot_block() {
  static const std::vector<uint8_t> bytes = read_bytes(CAPSULE_MACHINE_BOOT_BLOCK);
  return bytes;
}

constexpr uint32_t kAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr EFI_GUID kOtherVendor = {0x0C0FFEE0, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
const std::vector<uint8_t> kOther = {'k', 'e', 'p', 't'};
// Where an older update left its list and capsule, which the first boot of an update keeps.
constexpr uint32_t kOldList = 0x00102000;
constexpr uint32_t kOldCapsule = 0x00103000;

std::vector<uint8_t> capsule_file(uint32_t size) {
  capsule_tool::CapsuleImage image;
  image.size = size;
  return capsule_tool::capsule_image_bytes(image);
}

AsOsRun run(const capsule_tool::Scenario &scenario, const std::vector<flash::variable_entry> &store,
            const std::vector<uint8_t> &capsule, const AsOsOptions &as_os) {
  capsule_machine::RunOptions options;
  options.qemu = CAPSULE_MACHINE_QEMU;
  options.timeout = std::chrono::milliseconds(20000);
  return capsule_machine::run_as_os(scenario, store, capsule,
                                    {CAPSULE_UPDATE_VARIABLE_NAME, CAPSULE_UPDATE_VARIABLE_VENDOR, kAttributes}, te(),
                                    boot_block(), options, as_os);
}

std::string events_text(const AsOsRun &run) {
  std::string text = capsule_machine::outcome_text(run.first, {});
  for (const capsule_machine::Event &record : run.first.events) text += "\n  " + capsule_machine::describe(record);
  if (run.after_power_cut) {
    text += "\nafter the power cut: " + capsule_machine::outcome_text(*run.after_power_cut, {});
    for (const auto &record : run.after_power_cut->events) text += "\n  " + capsule_machine::describe(record);
  }
  return text;
}

// The update variable in the store the run left, as the project's reader finds it.
std::optional<std::vector<uint8_t>> stored_value(const std::vector<uint8_t> &unit, const std::u16string &name,
                                                 const EFI_GUID &vendor) {
  FLASH_VIEW view = {unit.data(), static_cast<UINT32>(unit.size()), 0};
  FIRMWARE_VOLUME volume;
  VARIABLE_STORE store;
  STORED_VARIABLE variable;
  if (ReadFirmwareVolume(view, 0, &volume).Problem != FlashOk ||
      ReadVolumeVariableStore(&volume, &store).Problem != FlashOk ||
      FindVariable(&store, name.c_str(), &vendor, &variable).Problem != FlashOk) {
    return std::nullopt;
  }
  return std::vector<uint8_t>(variable.Data.Bytes, variable.Data.Bytes + variable.Data.Size);
}

TEST(MachineOsHalf, BothStagingsOfOneCapsule) {
  std::vector<uint8_t> capsule = capsule_file(0x5001);  // six pages
  struct Case {
    bool scattered;
    uint32_t blocks;
    uint32_t arrays;
    size_t handoffs;
  } cases[] = {{false, 1, 1, 1}, {true, 6, 2, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.scattered ? "scattered" : "contiguous");
    capsule_tool::Scenario scenario;
    scenario.variable.reset();
    AsOsRun loop = run(scenario, {}, capsule, {c.scattered, std::nullopt, CutBy::power});
    ASSERT_EQ(loop.first.outcome, Outcome::finished) << events_text(loop);
    ASSERT_TRUE(loop.staged && loop.write) << events_text(loop);
    EXPECT_EQ(loop.staged->list_address, capsule_machine::kStagedList);
    EXPECT_EQ(loop.staged->capsule_size, capsule.size());
    EXPECT_EQ(loop.staged->data_blocks, c.blocks);
    EXPECT_EQ(loop.staged->arrays, c.arrays);
    EXPECT_EQ(loop.write->status, VariableWritten);
    EXPECT_EQ(stored_value(loop.units.store, CAPSULE_UPDATE_VARIABLE_NAME, CAPSULE_UPDATE_VARIABLE_VENDOR),
              capsule_tool::update_variable(capsule_machine::kStagedList));
    ASSERT_TRUE(loop.run.boot_mode_chosen) << events_text(loop);
    EXPECT_EQ(loop.run.boot_mode_chosen->boot_mode, BOOT_ON_FLASH_UPDATE);
    EXPECT_EQ(capsule_tool::handoffs(loop.run.record).size(), c.handoffs) << events_text(loop);
    if (c.handoffs == 1) {
      ASSERT_EQ(loop.run.record.created_hobs.size(), 1u);
      EXPECT_EQ(loop.run.record.created_hobs[0].capsule_length, capsule.size());
    }
  }
}

// A capsule the size of a real update, 32 MiB: staged in one block and handed over as a
// copy, or in 8,192 scattered pages in 2,048 descriptor arrays, which the module leaves
// alone; the staging areas are laid out from the size and meet nothing.
TEST(MachineOsHalf, StagesACapsuleOfARealUpdatesSize) {
  std::vector<uint8_t> capsule = capsule_file(32u << 20);
  struct Case {
    bool scattered;
    uint32_t blocks;
    uint32_t arrays;
    EFI_STATUS status;
    size_t handoffs;
  } cases[] = {{false, 1, 1, EFI_SUCCESS, 1}, {true, 8192, 2048, EFI_NOT_FOUND, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.scattered ? "scattered" : "contiguous");
    capsule_tool::Scenario scenario;
    scenario.variable.reset();
    AsOsRun loop = run(scenario, {}, capsule, {c.scattered, std::nullopt, CutBy::power});
    ASSERT_EQ(loop.first.outcome, Outcome::finished) << events_text(loop);
    ASSERT_TRUE(loop.staged && loop.write) << events_text(loop);
    EXPECT_EQ(loop.staged->capsule_size, capsule.size());
    EXPECT_EQ(loop.staged->data_blocks, c.blocks);
    EXPECT_EQ(loop.staged->arrays, c.arrays);
    EXPECT_EQ(loop.write->status, VariableWritten);
    EXPECT_EQ(loop.run.result.status, c.status);
    EXPECT_EQ(capsule_tool::handoffs(loop.run.record).size(), c.handoffs);
    if (c.scattered) {
      EXPECT_TRUE(loop.run.record.allocations.empty() && loop.run.record.copies.empty() &&
                  loop.run.record.created_hobs.empty());
      continue;
    }
    capsule_machine::StagingLayout layout = capsule_machine::staging_layout(capsule.size(), false);
    ASSERT_EQ(loop.run.record.copies.size(), 1u);
    EXPECT_EQ(loop.run.record.copies[0].source, layout.data);
    EXPECT_EQ(loop.run.record.copies[0].length, capsule.size());
    ASSERT_EQ(loop.run.record.created_hobs.size(), 1u);
    EXPECT_EQ(loop.run.record.created_hobs[0].capsule_length, capsule.size());
  }
  // The areas for the largest capsule staged, scattered: arrays, then pages, below the
  // platform's own memory; one byte more is refused in one line.
  capsule_machine::StagingLayout largest =
      capsule_machine::staging_layout(capsule_machine::kLargestStagedCapsule, true);
  EXPECT_EQ(largest.blocks, 16384u);
  EXPECT_GE(largest.block(largest.blocks - 1), capsule_machine::kStagedList + largest.arrays * capsule_machine::kArrayStride);
  EXPECT_LT(largest.data, 0x0FB00000u);
  std::vector<uint8_t> too_large(capsule_machine::kLargestStagedCapsule + 1, 0);
  try {
    run({}, {}, too_large, {});
    ADD_FAILURE() << "a capsule past the limit was staged";
  } catch (const std::invalid_argument &refused) {
    EXPECT_STREQ(refused.what(), "a capsule file of 67108865 bytes: the operating system's half stages at most 67108864 bytes");
  }
}

// A scenario's variable_store goes into the store's unit, with the scenario's own update
// variable written into it by the store writer; the module reads it from there.
TEST(MachineOsHalf, AScenariosStoreIsWrittenIntoTheStoresUnit) {
  capsule_tool::Scenario scenario;
  scenario.memory = {{kOldList, std::vector<capsule_tool::Descriptor>{{0x1001, kOldCapsule}, {0, 0}}},
                     {kOldCapsule, capsule_tool::CapsuleImage{}}};
  scenario.variable = capsule_tool::update_variable(kOldList);
  std::vector<uint8_t> store = flash::variable_store(0x800, {{u"Other", kOtherVendor, kAttributes, kOther}});
  capsule_machine::RunOptions options;
  options.qemu = CAPSULE_MACHINE_QEMU;
  capsule_machine::ScenarioRun run = capsule_machine::run_scenario(scenario, te(), boot_block(), options, {}, store);
  ASSERT_EQ(run.machine.outcome, Outcome::finished);
  auto records = capsule_machine::store_records(run.units.store);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].name, u"Other");
  EXPECT_EQ((*records)[1].name, CAPSULE_UPDATE_VARIABLE_NAME);
  EXPECT_EQ((*records)[1].state, VAR_ADDED);
  EXPECT_EQ(stored_value(run.units.store, u"Other", kOtherVendor), kOther);
  EXPECT_EQ(capsule_tool::handoffs(run.run.record).size(), 1u) << "the module found the variable in the unit";
  std::vector<uint8_t> too_large = flash::variable_store(0x10000, {});
  EXPECT_THROW(capsule_machine::run_scenario(scenario, te(), boot_block(), options, {}, too_large),
               std::invalid_argument);
}

// The command line: both boots in the report, the exit status of the module's answer, and the
// first boot's part in --json.
TEST(MachineOsHalf, TheSimulatorReportsBothBoots) {
  std::string capsule_path = std::string(testing::TempDir()) + "/as-os.cap";
  {
    std::vector<uint8_t> capsule = capsule_file(0x5001);
    std::ofstream(capsule_path, std::ios::binary).write(reinterpret_cast<const char *>(capsule.data()),
                                                        static_cast<std::streamsize>(capsule.size()));
  }
  struct Case {
    bool scattered;
    int exit_status;
    const char *staging;
    unsigned blocks;
    unsigned arrays;
    size_t calls;
  } cases[] = {{false, 0, "contiguous", 1, 1, 9}, {true, 1, "scattered", 6, 2, 4}};
  for (const Case &c : cases) {
    std::vector<std::string> argv = {CAPSULE_HANDOFF_SIM, "--qemu", "--capsule", capsule_path, "--as-os", "--json"};
    if (c.scattered) argv.push_back("--scattered");
    ProcessResult run = run_process(argv);
    ASSERT_EQ(run.exit_status, c.exit_status) << c.staging << ": " << run.err;
    nlohmann::json report = nlohmann::json::parse(run.out);
    const nlohmann::json &first = report.at("first_boot");
    EXPECT_EQ(first.at("staging"), c.staging);
    EXPECT_EQ(first.at("list_address"), flash::hex32(capsule_machine::kStagedList));
    EXPECT_EQ(first.at("data_blocks"), c.blocks);
    EXPECT_EQ(first.at("descriptor_arrays"), c.arrays);
    EXPECT_EQ(first.at("variable_written"), "written");
    ASSERT_EQ(first.at("store").size(), 1u);
    EXPECT_EQ(first.at("store")[0].at("name"), "CapsuleUpdateData");
    EXPECT_EQ(first.at("store")[0].at("state_name"), "added");
    EXPECT_EQ(report.at("calls").size(), c.calls) << run.out;
  }
  ProcessResult text = run_process({CAPSULE_HANDOFF_SIM, "--qemu", "--capsule", capsule_path, "--as-os", "--scattered"});
  EXPECT_NE(text.out.find("the capsule spans 6 data blocks"), std::string::npos) << text.out;
  // The boots' part ends in a blank line before the module's report, as every part does.
  EXPECT_NE(text.out.find("\n\nCapsule hand-off run"), std::string::npos) << text.out;
  ProcessResult bad = run_process({CAPSULE_HANDOFF_SIM, "--qemu", "--as-os"});
  EXPECT_EQ(bad.exit_status, 2) << "--as-os needs a capsule file";
  ProcessResult bad_cut = run_process(
      {CAPSULE_HANDOFF_SIM, "--qemu", "--capsule", capsule_path, "--as-os", "--cut-after", "3", "--cut-by", "unplug"});
  EXPECT_EQ(bad_cut.exit_status, 2) << bad_cut.err;

  // A cut after the variable was added: the warm boot takes it up; after a power cut the boot
  // is ordinary, and the report says why.
  struct CutCase {
    const char *by;
    bool new_process;
    bool marker_found;
    uint32_t boot_mode;
    const char *why;
  } cuts[] = {{"warm-reset", false, true, BOOT_ON_FLASH_UPDATE, "the warm-reset marker and \"CapsuleUpdateData\" both found"},
              {"power", true, false, BOOT_WITH_FULL_CONFIGURATION, "no warm-reset marker (RAM did not survive; the store's variable names a list that is gone)"}};
  for (const CutCase &c : cuts) {
    std::vector<std::string> argv = {CAPSULE_HANDOFF_SIM, "--qemu", "--capsule", capsule_path, "--as-os",
                                     "--cut-after", "105", "--cut-by", c.by};
    ProcessResult text_run = run_process(argv);
    EXPECT_EQ(text_run.exit_status, 0) << c.by << ": " << text_run.err;
    EXPECT_NE(text_run.out.find(c.why), std::string::npos) << text_run.out;
    argv.push_back("--json");
    ProcessResult json_run = run_process(argv);
    nlohmann::json first = nlohmann::json::parse(json_run.out).at("first_boot");
    EXPECT_EQ(first.at("cut").at("programs"), 105);
    EXPECT_EQ(first.at("cut").at("by"), c.by);
    EXPECT_EQ(first.at("variable_written"), "written") << "the cut came after the last program";
    EXPECT_EQ(first.at("second_boot").at("new_process"), c.new_process);
    EXPECT_EQ(first.at("second_boot").at("marker_found"), c.marker_found);
    EXPECT_EQ(first.at("second_boot").at("variable_found"), true);
    EXPECT_EQ(first.at("second_boot").at("boot_mode"), flash::hex32(c.boot_mode));
  }
}

// What one cut left: the store as the project's reader sees it, what the variable PPI and the
// Foundation's platform said, and what the module did.
struct CutResult {
  uint32_t cut = 0;
  std::string value;  // "none", "old", "new" or "torn"
  bool other_kept = false;
  bool finished = false;
  std::optional<EFI_STATUS> get_variable;
  bool marker_found = false;
  uint32_t boot_mode = 0;
  std::string module;  // "handed over the new capsule", ...
  std::string text;    // the run's records, for a failure
};

std::optional<EFI_STATUS> get_variable_status(const capsule_sim::RunTrace &record) {
  for (const capsule_sim::ServiceCall &call : record.calls) {
    if (call.calls(capsule_sim::Service::GetVariable)) return call.status;
  }
  return std::nullopt;
}

std::string module_did(const capsule_sim::RunTrace &record, uint32_t new_size, uint32_t old_size) {
  if (capsule_tool::handoffs(record).empty()) return "handed nothing over";
  if (record.created_hobs.size() != 1) return "handed over without one capsule HOB";
  uint64_t length = record.created_hobs[0].capsule_length.value_or(0);
  return length == new_size ? "handed over the new capsule" : length == old_size ? "handed over the old capsule" : "handed over a capsule of another size";
}

TEST(MachineOsHalf, ACutAtEveryWriteLosesNothing) {
  const std::vector<uint8_t> capsule = capsule_file(0x3001);
  constexpr uint32_t kOldSize = 0x2001;
  const std::vector<uint8_t> new_value = capsule_tool::update_variable(capsule_machine::kStagedList);
  const std::vector<uint8_t> old_value = capsule_tool::update_variable(kOldList);
  const flash::variable_entry other = {u"Other", kOtherVendor, kAttributes, kOther};

  capsule_tool::Scenario append;
  append.variable.reset();
  capsule_tool::Scenario update = append;
  capsule_tool::CapsuleImage old_capsule;
  old_capsule.size = kOldSize;
  update.memory = {{kOldList, std::vector<capsule_tool::Descriptor>{{kOldSize, kOldCapsule}, {0, 0}}},
                   {kOldCapsule, old_capsule}};
  struct Kind {
    const char *name;
    capsule_tool::Scenario scenario;
    std::vector<flash::variable_entry> store;
  } kinds[] = {
      {"append", append, {other}},
      {"update", update,
       {{CAPSULE_UPDATE_VARIABLE_NAME, CAPSULE_UPDATE_VARIABLE_VENDOR, kAttributes, old_value}, other}},
  };
  std::map<std::string, unsigned> counts;
  unsigned cuts = 0, torn = 0, lost = 0;
  std::string spans;
  for (const Kind &kind : kinds) {
    AsOsRun whole = run(kind.scenario, kind.store, capsule, {});
    ASSERT_EQ(whole.first.outcome, Outcome::finished) << events_text(whole);
    ASSERT_TRUE(whole.write && whole.write->status == VariableWritten) << events_text(whole);
    const uint32_t programs = whole.write->programs;
    spans += std::string(spans.empty() ? "" : ", ") + kind.name + " K = 0-" + std::to_string(programs);
    for (CutBy how : {CutBy::power, CutBy::warm_reset}) {
      const bool warm = how == CutBy::warm_reset;
      const std::string way = std::string(kind.name) + (warm ? ", warm reset" : ", power cut");
      // A few boots at a time.
      std::vector<CutResult> results(programs + 1);
      for (uint32_t first = 0; first <= programs; first += 4) {
        std::vector<std::future<CutResult>> running;
        for (uint32_t cut = first; cut <= programs && cut < first + 4; ++cut) {
          running.push_back(std::async(std::launch::async, [&, cut] {
            AsOsRun loop = run(kind.scenario, kind.store, capsule, {false, cut, how});
            CutResult result;
            result.cut = cut;
            result.text = events_text(loop);
            auto value = stored_value(loop.units.store, CAPSULE_UPDATE_VARIABLE_NAME, CAPSULE_UPDATE_VARIABLE_VENDOR);
            result.value = !value ? "none" : *value == new_value ? "new" : *value == old_value ? "old" : "torn";
            result.other_kept = stored_value(loop.units.store, u"Other", kOtherVendor) == kOther;
            result.finished = loop.cut && loop.cut->programs == cut && loop.second().outcome == Outcome::finished;
            result.get_variable = get_variable_status(loop.run.record);
            if (loop.run.boot_mode_chosen) {
              result.marker_found = loop.run.boot_mode_chosen->marker_found;
              result.boot_mode = loop.run.boot_mode_chosen->boot_mode;
            }
            result.module = module_did(loop.run.record, static_cast<uint32_t>(capsule.size()), kOldSize);
            return result;
          }));
        }
        for (auto &future : running) {
          CutResult result = future.get();
          results[result.cut] = std::move(result);
        }
        // For make test's line of how far a long stage has got.
        if ((first / 4) % 8 == 7) {
          std::printf("progress: cut table, %s: %u of %u boots\n", way.c_str(), std::min(first + 4, programs + 1), programs + 1);
          std::fflush(stdout);
        }
      }
      bool became_new = false;
      for (const CutResult &r : results) {
        SCOPED_TRACE(way + ", cut after program " + std::to_string(r.cut) + " of " + std::to_string(programs));
        ASSERT_TRUE(r.finished) << r.text;
        EXPECT_TRUE(r.other_kept) << "the unrelated variable survives every cut";
        EXPECT_NE(r.value, "torn");
        if (kind.store.size() == 1) {
          EXPECT_NE(r.value, "old");
        } else {
          EXPECT_NE(r.value, "none") << "an update never loses the variable";
        }
        if (became_new) {
          EXPECT_EQ(r.value, "new") << "once the new value reads, every later cut reads it";
        }
        became_new = r.value == "new";
        // The marker says whether RAM and the list outlived the cut.
        EXPECT_EQ(r.marker_found, warm);
        bool update_boot = warm && r.value != "none";
        EXPECT_EQ(r.boot_mode, update_boot ? BOOT_ON_FLASH_UPDATE : BOOT_WITH_FULL_CONFIGURATION) << r.text;
        EXPECT_EQ(r.module, !update_boot           ? "handed nothing over"
                            : r.value == "new" ? "handed over the new capsule"
                                               : "handed over the old capsule")
            << r.text;
        if (update_boot) {
          EXPECT_EQ(r.get_variable, EFI_SUCCESS) << "the variable PPI returns the value the store holds";
        }
        counts[way + ": " + r.value + ", " + r.module]++;
        cuts++;
        torn += r.value == "torn";
        lost += kind.store.size() > 1 && r.value == "none";
      }
      EXPECT_EQ(results.back().value, "new") << way;
    }
  }
  // The table's shape, for the documents.
  for (const auto &[row, count] : counts) std::printf("%-70s %u cuts\n", row.c_str(), count);
  std::printf("cut table: %u boots cut after every program (%s; by a power cut and by a warm reset): %u torn, %u lost\n",
              cuts, spans.c_str(), torn, lost);
}

}  // namespace
}  // namespace capsule_test
