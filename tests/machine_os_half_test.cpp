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

#include "flash/variable_store.h"
#include "flash/variable_store_writer.h"
#include "records/capsule.h"
#include "records/capsule_update_variable.h"
#include "records/variable_store.h"
#include "sim/names.h"
#include "tools/machine_os_half.h"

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
  capsule_sim::CapsuleImage image;
  image.size = size;
  return capsule_sim::capsule_image_bytes(image);
}

AsOsRun run(const capsule_sim::Scenario &scenario, const std::vector<flash::variable_entry> &store,
            const std::vector<uint8_t> &capsule, const AsOsOptions &as_os) {
  capsule_machine::RunOptions options;
  options.qemu = CAPSULE_MACHINE_QEMU;
  options.timeout = std::chrono::milliseconds(20000);
  return capsule_machine::run_as_os(scenario, store, capsule,
                                    {CAPSULE_UPDATE_VARIABLE_NAME, CAPSULE_UPDATE_VARIABLE_VENDOR, kAttributes}, te(),
                                    boot_block(), options, as_os);
}

std::string records_text(const AsOsRun &run) {
  std::string text = capsule_machine::outcome_text(run.first, {});
  for (const capsule_machine::Record &record : run.first.records) text += "\n  " + capsule_machine::describe(record);
  if (run.after_power_cut) {
    text += "\nafter the power cut: " + capsule_machine::outcome_text(*run.after_power_cut, {});
    for (const auto &record : run.after_power_cut->records) text += "\n  " + capsule_machine::describe(record);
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
    capsule_sim::Scenario scenario;
    scenario.variable.reset();
    AsOsRun loop = run(scenario, {}, capsule, {c.scattered, std::nullopt, CutBy::power});
    ASSERT_EQ(loop.first.outcome, Outcome::finished) << records_text(loop);
    ASSERT_TRUE(loop.staged && loop.write) << records_text(loop);
    EXPECT_EQ(loop.staged->list_address, capsule_machine::kStagedList);
    EXPECT_EQ(loop.staged->capsule_size, capsule.size());
    EXPECT_EQ(loop.staged->data_blocks, c.blocks);
    EXPECT_EQ(loop.staged->arrays, c.arrays);
    EXPECT_EQ(loop.write->status, VariableWritten);
    EXPECT_EQ(stored_value(loop.units.store, CAPSULE_UPDATE_VARIABLE_NAME, CAPSULE_UPDATE_VARIABLE_VENDOR),
              capsule_sim::update_variable(capsule_machine::kStagedList));
    ASSERT_TRUE(loop.run.boot_mode_chosen) << records_text(loop);
    EXPECT_EQ(loop.run.boot_mode_chosen->boot_mode, BOOT_ON_FLASH_UPDATE);
    EXPECT_EQ(loop.run.record.handoffs.size(), c.handoffs) << records_text(loop);
    if (c.handoffs == 1) {
      ASSERT_EQ(loop.run.record.created_hobs.size(), 1u);
      EXPECT_EQ(loop.run.record.created_hobs[0].capsule_length, capsule.size());
    }
  }
}

}  // namespace
}  // namespace capsule_test
