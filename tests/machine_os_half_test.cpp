// The whole update loop on the emulated PC: a first boot that plays the operating system
// (stages a capsule file, writes the update variable into the store's pflash unit, resets)
// and the boot after it; both stagings of one capsule; and a cut after every program of an
// append, of an update and of the request's deletion after the boot that took it up, by a
// power cut (a new QEMU process, RAM lost) and by a warm reset.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "scenario/handoff_calls.h"
#include "flash/firmware_volume_writer.h"
#include "flash/pe_coff_writer.h"
#include "flash/text.h"
#include "flash/variable_store_image.h"
#include "flash/variable_store_reader.h"
#include "flash/variable_store_writer.h"
#include "flash/variable_unit_writer.h"
#include "records/capsule.h"
#include "records/capsule_update_variable.h"
#include "records/variable_store.h"
#include "nlohmann/json.hpp"
#include "process.h"
#include "report/names.h"
#include "scenario/handoff_calls.h"
#include "qemu/handed_over_content.h"
#include "qemu/scratch_files.h"
#include "qemu/machine_os_half.h"

namespace capsule_test {
namespace {

using capsule_machine::AsOsOptions;
using capsule_machine::AsOsRun;
using capsule_machine::CutBy;
using capsule_machine::Outcome;

const std::vector<uint8_t> &te() {
  static const std::vector<uint8_t> bytes = flash::pe32_to_te(capsule_machine::read_file(CAPSULE_MACHINE_MODULE));
  return bytes;
}
const std::vector<uint8_t> &boot_block() {
  static const std::vector<uint8_t> bytes = capsule_machine::read_file(CAPSULE_MACHINE_BOOT_BLOCK);
  return bytes;
}

// The three bits are 1 | 2 | 4 = 7. The update variable and the unrelated one are both written
// with them.
constexpr uint32_t kAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr EFI_GUID kOtherVendor = {0x0C0FFEE0, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
// The value of the unrelated variable. The tests compare it byte for byte after a write, to show
// that changing one variable leaves its neighbour intact.
const std::vector<uint8_t> kOther = {'k', 'e', 'p', 't'};
// Where an older update left its list and capsule, which the first boot of an update keeps.
constexpr uint32_t kOldList = 0x00102000;
// One page above the list, which therefore has 0x1000 bytes to itself. The cut test's old capsule
// of 0x2001 bytes reaches from here up to and including 0x00105000. The old list's address must
// differ from kStagedList, or the old and new variable values would be the same bytes and the cut
// test couldn't tell them apart.
constexpr uint32_t kOldCapsule = 0x00103000;

std::vector<uint8_t> capsule_file(uint32_t size) {
  capsule_tool::CapsuleImage image;
  image.size = size;
  return capsule_tool::capsule_image_bytes(image);
}

// With a memory file, the run's RAM is kept there for what the hand-off received to be read.
AsOsRun run(const capsule_tool::Scenario &scenario, const std::vector<flash::variable_entry> &store,
            const std::vector<uint8_t> &capsule, const AsOsOptions &as_os, const std::string &memory_file = {}) {
  capsule_machine::RunOptions options;
  options.qemu = CAPSULE_MACHINE_QEMU;
  options.timeout = std::chrono::milliseconds(20000);
  options.memory_file = memory_file;
  return capsule_machine::run_as_os(scenario, store, capsule,
                                    {CAPSULE_UPDATE_VARIABLE_NAME, CAPSULE_UPDATE_VARIABLE_VENDOR, kAttributes}, te(),
                                    boot_block(), options, as_os);
}

// As many boots at once as the machine takes: one a core this process may run on (a boot is
// a QEMU process that keeps one core busy), and no more than the memory now available holds
// at the guest's whole RAM a boot.
unsigned boots_at_once() {
  cpu_set_t allowed;
  unsigned cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? static_cast<unsigned>(CPU_COUNT(&allowed))
                                                                       : std::thread::hardware_concurrency();
  unsigned by_memory = cores;
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t kilobytes = 0;
  while (meminfo >> key >> kilobytes) {
    if (key == "MemAvailable:") {
      by_memory = static_cast<unsigned>(kilobytes / (capsule_machine::RunOptions{}.memory_mib * 1024u));
      break;
    }
    meminfo.ignore(64, '\n');
  }
  return std::max(1u, std::min(cores, by_memory));
}

// job(0), ..., job(count - 1), boots_at_once() at a time, each taking the next index as one
// ends; their results in the indices' order. An exception of a job is rethrown here. With a
// label, a line every 32 boots says how far it has got, for make test's line of a long stage.
template <typename Job>
auto in_order_at_once(size_t count, const Job &job, const std::string &label = {})
    -> std::vector<decltype(job(size_t{}))> {
  std::vector<decltype(job(size_t{}))> results(count);
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  std::exception_ptr failed;
  std::mutex failure;
  std::vector<std::thread> workers;
  for (unsigned worker = 0; worker < std::min<size_t>(boots_at_once(), count); ++worker) {
    workers.emplace_back([&] {
      for (size_t index; (index = next++) < count;) {
        try {
          results[index] = job(index);
          size_t finished = ++done;
          if (!label.empty() && (finished % 32 == 0 || finished == count)) {
            std::lock_guard<std::mutex> hold(failure);
            std::printf("progress: %s: %zu of %zu boots\n", label.c_str(), finished, count);
            std::fflush(stdout);
          }
        } catch (...) {
          std::lock_guard<std::mutex> hold(failure);
          if (!failed) failed = std::current_exception();
        }
      }
    });
  }
  for (std::thread &worker : workers) worker.join();
  if (failed) std::rethrow_exception(failed);
  return results;
}

// An --as-os command line refused before any boot, as every bad input is: exit 2, nothing on
// standard output, one line on standard error naming the problem.
void expect_as_os_refused(const std::string &capsule_path, const std::vector<std::string> &options,
                          const std::string &problem) {
  std::vector<std::string> argv = {CAPSULE_HANDOFF_SIM, "--qemu", "--capsule", capsule_path, "--as-os"};
  argv.insert(argv.end(), options.begin(), options.end());
  ProcessResult refused = run_process(argv);
  EXPECT_EQ(refused.exit_status, 2) << problem;
  EXPECT_TRUE(refused.out.empty()) << refused.out;
  EXPECT_NE(refused.err.find(problem), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find('\n'), refused.err.size() - 1) << "one line: " << refused.err;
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
  VARIABLE_UNIT view = {{unit.data(), static_cast<UINT32>(unit.size()), 0}, capsule_machine::kStoreBlockSize};
  VARIABLE_STORE store;
  UINT32 region = 0;
  STORED_VARIABLE variable;
  if (ReadUnitStore(&view, &store, &region).Problem != FlashOk ||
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
    AsOsRun loop = run(scenario, {}, capsule, {c.scattered, std::nullopt, CutBy::power, std::nullopt, true});
    ASSERT_EQ(loop.first.outcome, Outcome::finished) << events_text(loop);
    ASSERT_TRUE(loop.staged && loop.write) << events_text(loop);
    EXPECT_EQ(loop.staged->list_address, capsule_machine::kStagedList);
    EXPECT_EQ(loop.staged->capsule_size, capsule.size());
    EXPECT_EQ(loop.staged->data_blocks, c.blocks);
    EXPECT_EQ(loop.staged->arrays, c.arrays);
    EXPECT_EQ(loop.write->status, VariableWritten);
    // The request taken up once, whether the module handed the capsule over or left it: the
    // boot after the flash update's finds no variable.
    ASSERT_TRUE(loop.request_deleted) << events_text(loop);
    EXPECT_EQ(loop.request_deleted->status, VariableWritten);
    EXPECT_EQ(stored_value(loop.units.store, CAPSULE_UPDATE_VARIABLE_NAME, CAPSULE_UPDATE_VARIABLE_VENDOR), std::nullopt);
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
    AsOsRun loop = run(scenario, {}, capsule, {c.scattered, std::nullopt, CutBy::power, std::nullopt, true});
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
  capsule_machine::ScratchDirectory scratch{"capsule-test"};
  std::string capsule_path = scratch.file("as-os.cap");
  // A body that differs from page to page, so that a page read from the wrong frame shows.
  std::vector<uint8_t> capsule = capsule_file(0x5001);
  for (size_t index = sizeof(EFI_CAPSULE_HEADER); index < capsule.size(); ++index) {
    capsule[index] = static_cast<uint8_t>(index * 7 + index / 0x1000);
  }
  capsule_machine::write_file(capsule_path, capsule);
  const std::string file_digest = capsule_machine::sha256_text(capsule_machine::sha256(capsule));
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
    EXPECT_EQ(first.at("store")[0].at("state_name"), "deleted") << "taken up once, after the boot that took it up";
    EXPECT_EQ(first.at("request_deleted").at("status"), "written");
    EXPECT_EQ(report.at("calls").size(), c.calls) << run.out;
    // The content proven: the capsule as HandleCapsule received it is the file, byte for byte;
    // a scattered capsule is not handed over, so there is nothing to prove.
    const nlohmann::json &handed = first.at("handed_over");
    if (c.scattered) {
      EXPECT_TRUE(handed.is_null()) << handed;
      continue;
    }
    EXPECT_EQ(handed.at("address"), report.at("handed_off"));
    EXPECT_EQ(handed.at("capsule_image_size"), flash::hex32(0x5001));
    EXPECT_EQ(handed.at("file_sha256"), file_digest);
    EXPECT_EQ(handed.at("sha256"), file_digest);
    EXPECT_EQ(handed.at("equal"), true);
  }
  ProcessResult contiguous = run_process({CAPSULE_HANDOFF_SIM, "--qemu", "--capsule", capsule_path, "--as-os"});
  EXPECT_NE(contiguous.out.find("its CapsuleImageSize 20481 bytes, SHA-256 " + file_digest + "\n  the capsule file's SHA-256 " +
                                file_digest + ": equal, the content handed over is the file's\n"),
            std::string::npos)
      << contiguous.out;
  ProcessResult text = run_process({CAPSULE_HANDOFF_SIM, "--qemu", "--capsule", capsule_path, "--as-os", "--scattered"});
  EXPECT_NE(text.out.find("the capsule spans 6 data blocks"), std::string::npos) << text.out;
  // The boots' part ends in a blank line before the module's report, as every part does.
  EXPECT_NE(text.out.find("\n\nCapsule hand-off run"), std::string::npos) << text.out;
  ProcessResult bad = run_process({CAPSULE_HANDOFF_SIM, "--qemu", "--as-os"});
  EXPECT_EQ(bad.exit_status, 2) << "--as-os needs a capsule file";
  ProcessResult bad_cut = run_process(
      {CAPSULE_HANDOFF_SIM, "--qemu", "--capsule", capsule_path, "--as-os", "--cut-after", "3", "--cut-by", "unplug"});
  EXPECT_EQ(bad_cut.exit_status, 2) << bad_cut.err;
  ProcessResult past_end = run_process({CAPSULE_HANDOFF_SIM, "--qemu", "--capsule", capsule_path, "--as-os", "--cut-after", "106"});
  EXPECT_EQ(past_end.exit_status, 2) << past_end.err;
  EXPECT_NE(past_end.err.find("--cut-after 106 is past the write's end: it takes 105 programs and 0 erases"),
            std::string::npos) << past_end.err;
  EXPECT_EQ(past_end.err.find('\n'), past_end.err.size() - 1) << "one line: " << past_end.err;
  EXPECT_TRUE(past_end.out.empty()) << "no result for a run that did not happen: " << past_end.out;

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
    EXPECT_EQ(first.at("cut").at("in"), "write");
    EXPECT_TRUE(first.at("cut").at("request_left").is_null() && first.at("cut").at("next_boot").is_null());
  }

  // A cut before the deletion's one program leaves the request: after a warm reset the same
  // capsule is handed over again, whole (the content read from the last boot's RAM), and
  // deleted; after a power cut the boot is ordinary and the request stays.
  struct DeletionCase {
    const char *by;
    bool new_process;
    bool again;
    const char *says;
  } deletion_cuts[] = {
      {"warm-reset", false, true, "the same capsule handed over again, RAM having kept it, then \"CapsuleUpdateData\" deleted"},
      {"power", true, false, "nothing handed over: the capsule was lost with RAM; the request stays in the store"}};
  for (const DeletionCase &c : deletion_cuts) {
    std::vector<std::string> argv = {CAPSULE_HANDOFF_SIM, "--qemu", "--capsule", capsule_path, "--as-os", "--cut-after",
                                     "0", "--cut-in", "deletion", "--cut-by", c.by};
    ProcessResult text_run = run_process(argv);
    EXPECT_EQ(text_run.exit_status, 0) << c.by << ": " << text_run.err;
    EXPECT_NE(text_run.out.find("after 0 byte programs"), std::string::npos) << text_run.out;
    EXPECT_NE(text_run.out.find("the cut left the request in the store"), std::string::npos) << text_run.out;
    EXPECT_NE(text_run.out.find(c.says), std::string::npos) << text_run.out;
    argv.push_back("--json");
    nlohmann::json report = nlohmann::json::parse(run_process(argv).out);
    const nlohmann::json &cut = report.at("first_boot").at("cut");
    EXPECT_EQ(cut.at("in"), "deletion");
    EXPECT_EQ(cut.at("programs"), 0);
    EXPECT_EQ(cut.at("request_left"), true);
    EXPECT_EQ(cut.at("next_boot").at("new_process"), c.new_process);
    EXPECT_EQ(cut.at("next_boot").at("handed_over_again"), c.again);
    EXPECT_EQ(cut.at("next_boot").at("request_deleted"), c.again);
    EXPECT_EQ(cut.at("next_boot").at("boot_mode"), flash::hex32(c.again ? BOOT_ON_FLASH_UPDATE : BOOT_WITH_FULL_CONFIGURATION));
    EXPECT_EQ(report.at("status_name"), "EFI_SUCCESS") << "the module's run is the one the cut followed";
    EXPECT_EQ(report.at("first_boot").at("handed_over").at("equal"), true) << c.by;
  }
  expect_as_os_refused(capsule_path, {"--cut-after", "2", "--cut-in", "deletion"},
                       "--cut-after 2 is past the request's deletion's end: it takes 1 program and 0 erases");
  expect_as_os_refused(capsule_path, {"--cut-after", "0", "--cut-in", "reclaim"},
                       "--cut-in: \"reclaim\" is not write or deletion");
}

// --store with a plain --qemu run: the store a series left serves the boot. A power cut after
// the variable was added leaves it live in the file, naming the list the first boot staged and
// RAM lost; a warm-reset run of the capsule case on that file reads that value from the store,
// not the case's own, and walks memory the new process never placed.
TEST(MachineOsHalf, AStoreFileServesAPlainRunAsTheSeriesLeftIt) {
  capsule_machine::ScratchDirectory scratch{"capsule-test"};
  std::string capsule_path = scratch.file("store-file.cap");
  std::vector<uint8_t> capsule = capsule_file(0x1000);
  capsule_machine::write_file(capsule_path, capsule);
  std::string store = scratch.file("store-file.fd");
  ProcessResult cut = run_process({CAPSULE_HANDOFF_SIM, "--qemu", "--capsule", capsule_path, "--as-os", "--store", store,
                                   "--cut-after", "105"});
  ASSERT_EQ(cut.exit_status, 0) << cut.err;
  auto unit_of = [&] { return capsule_machine::read_file(store); };
  std::vector<uint8_t> left = unit_of();
  struct Case {
    const char *what;
    bool with_store;
    const char *fault;
    const char *walk_start;  // the report's walk follows the value the module read
  } cases[] = {{"the flash image's own store: the case's list", false, nullptr, "0x00010000"},
               {"the store the cut left: the staged list, gone with RAM", true, "0x00300008", "0x00300000"}};
  for (const Case &c : cases) {
    std::vector<std::string> argv = {CAPSULE_HANDOFF_SIM, "--qemu", "--capsule", capsule_path, "--across-reset", "--json"};
    if (c.with_store) argv.insert(argv.end(), {"--store", store});
    ProcessResult run = run_process(argv);
    nlohmann::json report = nlohmann::json::parse(run.out);
    EXPECT_EQ(report.at("boot_mode_at_entry"), flash::hex32(BOOT_ON_FLASH_UPDATE)) << c.what;
    EXPECT_EQ(report.at("walk").at("start"), c.walk_start) << c.what;
    if (c.fault) {
      EXPECT_EQ(report.at("fault"), c.fault) << c.what << ": " << run.out;
    } else {
      EXPECT_EQ(report.at("status_name"), "EFI_SUCCESS") << c.what << ": " << run.err;
    }
  }
  EXPECT_EQ(unit_of(), left) << "a boot that runs no writer writes the unit back as it found it";
  std::vector<uint8_t> short_unit(0x1000, 0xFF);
  capsule_machine::write_file(store, short_unit);
  ProcessResult refused =
      run_process({CAPSULE_HANDOFF_SIM, "--qemu", "--capsule", capsule_path, "--across-reset", "--store", store});
  EXPECT_EQ(refused.exit_status, 2);
  EXPECT_TRUE(refused.out.empty()) << refused.out;
  EXPECT_NE(refused.err.find("4096 bytes, not the 65536 bytes of the emulated PC's writable unit"), std::string::npos)
      << refused.err;
  EXPECT_EQ(unit_of(), short_unit);
}

// --updates: a series from one command, on one store, a count on standard error as it goes (a
// line an update where standard error is not a terminal); the report is the last update's.
TEST(MachineOsHalf, ASeriesFromOneCommandCountsAsItGoes) {
  capsule_machine::ScratchDirectory scratch{"capsule-test"};
  std::string capsule_path = scratch.file("series.cap");
  std::vector<uint8_t> capsule = capsule_file(0x1000);
  capsule_machine::write_file(capsule_path, capsule);
  std::string store = scratch.file("series.fd");
  ProcessResult series = run_process(
      {CAPSULE_HANDOFF_SIM, "--qemu", "--capsule", capsule_path, "--as-os", "--store", store, "--updates", "3", "--json"});
  ASSERT_EQ(series.exit_status, 0) << series.err;
  EXPECT_EQ(series.err,
            "capsule-handoff-sim: update 1 of 3 done\ncapsule-handoff-sim: update 2 of 3 done\n"
            "capsule-handoff-sim: update 3 of 3 done\n");
  nlohmann::json first = nlohmann::json::parse(series.out).at("first_boot");
  ASSERT_EQ(first.at("store").size(), 3u) << "three copies written, each taken up";
  for (const nlohmann::json &record : first.at("store")) EXPECT_EQ(record.at("state_name"), "deleted");
  EXPECT_EQ(first.at("handed_over").at("equal"), true);
  ProcessResult one_more = run_process({CAPSULE_HANDOFF_SIM, "--qemu", "--capsule", capsule_path, "--as-os", "--store",
                                        store, "--json"});
  ASSERT_EQ(one_more.exit_status, 0) << one_more.err;
  EXPECT_EQ(one_more.err, "") << "a single update counts nothing";
  EXPECT_EQ(nlohmann::json::parse(one_more.out).at("first_boot").at("store").size(), 4u) << "the series' store went on";
  expect_as_os_refused(capsule_path, {"--updates", "0"}, "--updates: 0 updates: give 1 to 100000");
  expect_as_os_refused(capsule_path, {"--updates", "100001"}, "--updates: \"100001\" is larger than 0x186A0");
  expect_as_os_refused(capsule_path, {"--updates", "2", "--cut-after", "3"}, "--cut-after excludes --updates");
}

// What one cut left: the store as the project's reader sees it, what the variable PPI and the
// Foundation's platform said, and what the module did.
struct CutResult {
  // How many programs were done before the cut, from 0 to the full count. It is also the index of
  // this result in the results vector.
  uint32_t cut = 0;
  // Here "none" covers a store that the reader can't read as well as one without the variable.
  std::string value;  // "none", "old", "new" or "torn"
  bool other_kept = false;
  bool finished = false;
  // Empty if the module made no GetVariable call.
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
      // Every cut point, as many boots at once as the machine takes.
      std::vector<CutResult> results = in_order_at_once(programs + 1, [&](size_t index) {
        const uint32_t cut = static_cast<uint32_t>(index);
        // The store as the write left it: no deletion after the boot that takes it up.
        AsOsRun loop = run(kind.scenario, kind.store, capsule, {false, cut, how, std::nullopt, false});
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
      }, "cut table, " + way);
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

  // The request's deletion after the boot that took it up, on the update's store (the old
  // value's list and capsule in RAM too): a cut at every program, both ways, each followed by a
  // further update on the store the cut left. A request the cut left is taken up again only
  // when RAM kept its capsule (a warm reset: the same capsule, whole, then deleted); after a
  // power cut the boot is ordinary and the request waits, stale, for the next update's write.
  const Kind &update_kind = kinds[1];
  const capsule_machine::ScratchDirectory deletion_ram{"capsule-test"};
  const std::filesystem::path memory = deletion_ram.file("deletion-cuts");
  std::filesystem::create_directories(memory);
  AsOsRun uncut = run(update_kind.scenario, update_kind.store, capsule, {});
  ASSERT_TRUE(uncut.request_deleted && uncut.request_deleted->status == VariableWritten) << events_text(uncut);
  const uint32_t deletion = uncut.request_deleted->programs + uncut.request_deleted->erases;
  spans += ", deletion K = 0-" + std::to_string(deletion);
  struct DeletionCut {
    std::string value, module, next_module, later_module, text;
    bool finished = false, other_kept = false, request_left = false, next_marker = false, next_deleted = false,
         next_whole = false, later_written = false, later_whole = false, later_taken_up = false;
    uint32_t next_boot_mode = 0;
  };
  const CutBy ways[] = {CutBy::power, CutBy::warm_reset};
  std::vector<DeletionCut> deletions = in_order_at_once(2 * (deletion + 1), [&](size_t index) {
    const uint32_t cut = static_cast<uint32_t>(index % (deletion + 1));
    const CutBy how = ways[index / (deletion + 1)];
    const std::string ram = (memory / ("ram-" + std::to_string(index))).string();
    auto whole = [&](const AsOsRun &of, const capsule_sim::RunTrace &record) {
      auto content = capsule_machine::handed_over_content(record, ram, capsule);
      return content && content->equal() && of.first.outcome != Outcome::qemu_failed;
    };
    DeletionCut r;
    AsOsRun loop = run(update_kind.scenario, update_kind.store, capsule, {false, cut, how, std::nullopt, true, true}, ram);
    r.text = events_text(loop);
    r.finished = loop.cut && loop.cut->programs == cut && loop.after_deletion_cut &&
                 (how == CutBy::power ? loop.after_power_cut && loop.after_power_cut->outcome == Outcome::finished
                                      : loop.first.outcome == Outcome::finished);
    if (!r.finished) return r;
    auto value = stored_value(loop.units.store, CAPSULE_UPDATE_VARIABLE_NAME, CAPSULE_UPDATE_VARIABLE_VENDOR);
    r.value = !value ? "none" : *value == new_value ? "new" : *value == old_value ? "old" : "torn";
    r.other_kept = stored_value(loop.units.store, u"Other", kOtherVendor) == kOther;
    r.module = module_did(loop.run.record, static_cast<uint32_t>(capsule.size()), kOldSize);
    const capsule_machine::AfterDeletionCut &next = *loop.after_deletion_cut;
    r.request_left = next.request_left;
    r.next_module = module_did(next.run.record, static_cast<uint32_t>(capsule.size()), kOldSize);
    if (next.run.boot_mode_chosen) {
      r.next_marker = next.run.boot_mode_chosen->marker_found;
      r.next_boot_mode = next.run.boot_mode_chosen->boot_mode;
    }
    r.next_deleted = next.request_deleted && next.request_deleted->status == VariableWritten;
    // The RAM file holds the last boot's mapping: the hand-off it made again is the one to read.
    r.next_whole = r.next_module == "handed over the new capsule" && whole(loop, next.run.record);
    AsOsRun later = run(update_kind.scenario, {}, capsule, {false, std::nullopt, CutBy::power, loop.units.store, true}, ram);
    r.later_written = later.write && later.write->status == VariableWritten;
    r.later_module = module_did(later.run.record, static_cast<uint32_t>(capsule.size()), kOldSize);
    r.later_whole = whole(later, later.run.record);
    r.later_taken_up = later.request_deleted && later.request_deleted->status == VariableWritten &&
                       !stored_value(later.units.store, CAPSULE_UPDATE_VARIABLE_NAME, CAPSULE_UPDATE_VARIABLE_VENDOR) &&
                       stored_value(later.units.store, u"Other", kOtherVendor) == kOther;
    std::filesystem::remove(ram);
    if (!r.later_written || !r.later_whole || !r.later_taken_up) r.text += "\nlater: " + events_text(later);
    return r;
  }, "cut table, deletion");
  std::filesystem::remove_all(memory);
  unsigned twice = 0, handed = 0;
  for (size_t index = 0; index < deletions.size(); ++index) {
    const DeletionCut &r = deletions[index];
    const uint32_t cut = static_cast<uint32_t>(index % (deletion + 1));
    const bool warm = ways[index / (deletion + 1)] == CutBy::warm_reset;
    const std::string way = std::string("deletion, ") + (warm ? "warm reset" : "power cut");
    SCOPED_TRACE(way + ", cut after program " + std::to_string(cut) + " of " + std::to_string(deletion));
    ASSERT_TRUE(r.finished) << r.text;
    EXPECT_EQ(r.module, "handed over the new capsule") << "the cut came after the hand-off: " << r.text;
    EXPECT_EQ(r.request_left, cut < deletion) << "the request, or nothing: " << r.text;
    EXPECT_TRUE(r.other_kept) << r.text;
    // After the power cut the store is as the cut left it; after a warm reset the boot after
    // it finished the deletion.
    EXPECT_EQ(r.value, !warm && r.request_left ? "new" : "none") << r.text;
    EXPECT_EQ(r.next_marker, warm) << r.text;
    const bool again = warm && r.request_left;
    EXPECT_EQ(r.next_boot_mode, again ? BOOT_ON_FLASH_UPDATE : BOOT_WITH_FULL_CONFIGURATION) << r.text;
    EXPECT_EQ(r.next_module, again ? "handed over the new capsule" : "handed nothing over") << r.text;
    if (again) {
      EXPECT_TRUE(r.next_whole) << "handed over again, whole, as RAM kept it: " << r.text;
      EXPECT_TRUE(r.next_deleted) << "and the take-up completed: " << r.text;
    }
    EXPECT_TRUE(r.later_written && r.later_whole && r.later_taken_up) << r.text;
    EXPECT_EQ(r.later_module, "handed over the new capsule") << r.text;
    counts[way + ": " + (r.request_left ? "request left" : "nothing left") + ", next boot " +
           (again ? "handed it over again" : "handed nothing over")]++;
    cuts++;
    torn += r.value == "torn";
    // A request handed over by a boot after its deletion completed, or with RAM lost.
    twice += r.next_module != "handed nothing over" && !again;
    handed += r.later_written && r.later_whole && r.later_taken_up;
  }
  EXPECT_EQ(twice, 0u);
  // The table's shape, for the documents.
  for (const auto &[row, count] : counts) std::printf("%-70s %u cuts\n", row.c_str(), count);
  std::printf("cut table: %u boots cut after every program (%s; by a power cut and by a warm reset): %u torn, %u lost, "
              "%u taken up twice; after the %zu deletion cuts, %u updates handed over whole\n",
              cuts, spans.c_str(), torn, lost, twice, deletions.size(), handed);
}


// A machine's life on one store carried from run to run (--store), made small (a store of
// 0x200 bytes in its 32 KiB region) so that the series goes through reclaims within a few
// updates: each update written, handed over, and the store left with one live copy of each
// variable.
TEST(MachineOsHalf, ASeriesOfUpdatesOnOneStoreGoesThroughReclaims) {
  capsule_machine::ScratchDirectory scratch{"capsule-test"};
  std::string store_path = scratch.file("series-store.fd");
  std::string capsule_path = scratch.file("series.cap");
  {
    flash::volume_writer volume(EFI_SYSTEM_NV_DATA_FV_GUID, flash::flash_image_store_region);
    volume.set_body(flash::variable_store(0x200, {{u"Other", kOtherVendor, kAttributes, kOther}}));
    std::vector<uint8_t> unit = volume.finish();
    unit.resize(flash::volume_granule, 0xFF);
    capsule_machine::write_file(store_path, unit);
    std::vector<uint8_t> capsule = capsule_file(0x1001);
    capsule_machine::write_file(capsule_path, capsule);
  }
  unsigned reclaims = 0;
  for (int update = 1; update <= 10; ++update) {
    SCOPED_TRACE("update " + std::to_string(update));
    ProcessResult run = run_process(
        {CAPSULE_HANDOFF_SIM, "--qemu", "--capsule", capsule_path, "--as-os", "--store", store_path, "--json"});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    nlohmann::json report = nlohmann::json::parse(run.out);
    const nlohmann::json &first = report.at("first_boot");
    EXPECT_EQ(first.at("variable_written"), "written");
    EXPECT_EQ(report.at("calls").size(), 9u) << "handed over: " << run.out;
    reclaims += first.at("reclaimed").get<bool>() ? 1 : 0;
    // Taken up once: deleted after the boot that handed it over.
    EXPECT_EQ(first.at("request_deleted").at("status"), "written");
    std::map<std::string, int> live;
    for (const nlohmann::json &record : first.at("store")) {
      if (record.at("state_name") == "added") live[record.at("name")]++;
    }
    EXPECT_EQ(live, (std::map<std::string, int>{{"Other", 1}})) << "no request left for a later warm reset";
  }
  EXPECT_GE(reclaims, 2u) << "the series went through at least two reclaims";
  std::vector<uint8_t> left = capsule_machine::read_file(store_path);
  EXPECT_EQ(stored_value(left, u"Other", kOtherVendor), kOther);
  EXPECT_EQ(stored_value(left, CAPSULE_UPDATE_VARIABLE_NAME, CAPSULE_UPDATE_VARIABLE_VENDOR), std::nullopt);
}

// A cut at every program and erase of a write that reclaims, both ways, on a store made small
// (0x200 bytes) and left full by earlier updates: the reader finds the old value or the new,
// never a torn one and never none, the unrelated variable kept; and on the store each cut
// left, a further update is written, handed over and taken up.
TEST(MachineOsHalf, ACutAtEveryOperationOfAReclaimLosesNothingAndLaterUpdatesSucceed) {
  const std::vector<uint8_t> capsule = capsule_file(0x3001);
  const std::vector<uint8_t> new_value = capsule_tool::update_variable(capsule_machine::kStagedList);
  const std::vector<uint8_t> old_value = capsule_tool::update_variable(kOldList);
  capsule_tool::Scenario scenario;
  scenario.variable.reset();
  capsule_tool::CapsuleImage old_capsule;
  old_capsule.size = 0x2001;
  scenario.memory = {{kOldList, std::vector<capsule_tool::Descriptor>{{0x2001, kOldCapsule}, {0, 0}}},
                     {kOldCapsule, old_capsule}};
  const flash::variable_entry replaced = {CAPSULE_UPDATE_VARIABLE_NAME, CAPSULE_UPDATE_VARIABLE_VENDOR, kAttributes,
                                          old_value, 0x3C};
  flash::volume_writer volume(EFI_SYSTEM_NV_DATA_FV_GUID, flash::flash_image_store_region);
  volume.set_body(flash::variable_store(
      0x200, {{u"Other", kOtherVendor, kAttributes, kOther}, replaced, replaced,
              {CAPSULE_UPDATE_VARIABLE_NAME, CAPSULE_UPDATE_VARIABLE_VENDOR, kAttributes, old_value}}));
  std::vector<uint8_t> full = volume.finish();
  full.resize(flash::volume_granule, 0xFF);

  AsOsRun whole = run(scenario, {}, capsule, {false, std::nullopt, CutBy::power, full, false});
  ASSERT_TRUE(whole.write && whole.write->status == VariableWritten && whole.write->reclaimed) << events_text(whole);
  const uint32_t operations = whole.write->operations();
  unsigned cuts = 0, torn = 0, lost = 0, refused = 0;
  for (CutBy how : {CutBy::power, CutBy::warm_reset}) {
    const std::string way = how == CutBy::warm_reset ? "warm reset" : "power cut";
    struct Result {
      std::string value, text;
      bool other_kept = false, finished = false, later_written = false, later_handed_over = false,
           later_taken_up = false;
    };
    // Every cut point, as many boots at once as the machine takes.
    std::vector<Result> results = in_order_at_once(operations + 1, [&](size_t index) {
      const uint32_t cut = static_cast<uint32_t>(index);
      Result r;
      AsOsRun loop = run(scenario, {}, capsule, {false, cut, how, full, false});
      r.text = events_text(loop);
      auto value = stored_value(loop.units.store, CAPSULE_UPDATE_VARIABLE_NAME, CAPSULE_UPDATE_VARIABLE_VENDOR);
      r.value = !value ? "none" : *value == new_value ? "new" : *value == old_value ? "old" : "torn";
      r.other_kept = stored_value(loop.units.store, u"Other", kOtherVendor) == kOther;
      r.finished = loop.cut && loop.cut->programs == cut && loop.second().outcome == Outcome::finished;
      AsOsRun later = run(scenario, {}, capsule, {false, std::nullopt, CutBy::power, loop.units.store, true});
      r.later_written = later.write && later.write->status == VariableWritten;
      r.later_handed_over = capsule_tool::handoffs(later.run.record).size() == 1 && later.run.record.created_hobs.size() == 1 &&
                            later.run.record.created_hobs[0].capsule_length == capsule.size();
      r.later_taken_up = later.request_deleted && later.request_deleted->status == VariableWritten &&
                         !stored_value(later.units.store, CAPSULE_UPDATE_VARIABLE_NAME, CAPSULE_UPDATE_VARIABLE_VENDOR) &&
                         stored_value(later.units.store, u"Other", kOtherVendor) == kOther;
      if (!r.later_written || !r.later_handed_over || !r.later_taken_up) r.text += "\nlater: " + events_text(later);
      return r;
    }, "reclaim cuts, " + way);
    bool became_new = false;
    for (uint32_t cut = 0; cut <= operations; ++cut) {
      const Result &r = results[cut];
      SCOPED_TRACE(way + ", cut after operation " + std::to_string(cut) + " of " + std::to_string(operations));
      ASSERT_TRUE(r.finished) << r.text;
      EXPECT_TRUE(r.other_kept) << r.text;
      EXPECT_TRUE(r.value == "old" || r.value == "new") << r.value;
      if (became_new) {
        EXPECT_EQ(r.value, "new") << "once the new value reads, every later cut reads it";
      }
      became_new = r.value == "new";
      EXPECT_TRUE(r.later_written && r.later_handed_over && r.later_taken_up) << r.text;
      cuts++;
      torn += r.value == "torn";
      lost += r.value == "none";
      refused += !r.later_written;
    }
    EXPECT_TRUE(became_new) << way;
  }
  std::printf("reclaim cuts: %u boots cut after every program and erase of a write that reclaims (K = 0-%u; by a power "
              "cut and by a warm reset), each followed by an update: %u torn, %u lost, %u later writes refused\n",
              cuts, operations, torn, lost, refused);
}

// What UEFI's UpdateCapsule refuses or would not stage across a reset: each refused by the
// first boot's side in one line, before QEMU starts (nothing on standard output, no store
// written). The module's own answers to such capsules stay in the scenario suite.
TEST(MachineOsHalf, CapsulesUpdateCapsuleWouldNotStageAreRefusedBeforeABoot) {
  capsule_machine::ScratchDirectory scratch{"capsule-test"};
  struct Case {
    const char *name;
    uint32_t flags;
    const char *says;
  } cases[] = {
      {"no flags", 0, "lack CAPSULE_FLAGS_PERSIST_ACROSS_RESET: UpdateCapsule would process the capsule at once"},
      {"populate alone", CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE, "hold CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE without"},
      {"initiate reset alone", CAPSULE_FLAGS_INITIATE_RESET, "hold CAPSULE_FLAGS_INITIATE_RESET without"},
      {"both without persist", CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE | CAPSULE_FLAGS_INITIATE_RESET,
       "hold CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE without"},
  };
  for (const Case &c : cases) {
    capsule_tool::CapsuleImage image;
    image.flags = c.flags;
    std::vector<uint8_t> capsule = capsule_tool::capsule_image_bytes(image);
    std::string path = scratch.file("flags.cap");
    capsule_machine::write_file(path, capsule);
    ProcessResult refused = run_process({CAPSULE_HANDOFF_SIM, "--qemu", "--capsule", path, "--as-os"});
    EXPECT_EQ(refused.exit_status, 2) << c.name;
    EXPECT_NE(refused.err.find(c.says), std::string::npos) << c.name << ": " << refused.err;
    EXPECT_EQ(refused.err.find('\n'), refused.err.size() - 1) << "one line: " << refused.err;
    EXPECT_TRUE(refused.out.empty()) << c.name;
  }
  // What UpdateCapsule stages: PERSIST_ACROSS_RESET, alone or with the other two.
  for (uint32_t flags : {CAPSULE_FLAGS_PERSIST_ACROSS_RESET,
                         CAPSULE_FLAGS_PERSIST_ACROSS_RESET | CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE |
                             CAPSULE_FLAGS_INITIATE_RESET}) {
    capsule_tool::CapsuleImage image;
    image.flags = flags;
    EXPECT_EQ(capsule_machine::update_capsule_refusal(capsule_tool::capsule_image_bytes(image)), std::nullopt);
  }
  EXPECT_NE(capsule_machine::update_capsule_refusal({1, 2, 3}), std::nullopt) << "shorter than a header";
}

}  // namespace
}  // namespace capsule_test
