// The whole update loop on the emulated PC (a test harness, not product): a first boot that
// plays the operating system (stages a capsule file, writes the variable into the store's
// pflash unit, resets), and the boot after it, in the same QEMU process after a warm reset
// or, after a power cut, in a new one on the same store with RAM lost. The scenario layer
// names the variable; the test firmware is only given it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "flash/flash_image.h"
#include "flash/variable_store_image.h"
#include "flash/variable_store_writer.h"
#include "qemu/machine_scenario.h"

namespace capsule_machine {

// Where the first boot stages, laid out from the capsule's size: descriptor arrays from
// kStagedList, every third page; the capsule from kStagedData (contiguous), or page by page
// downwards, every other page, kEntriesPerArray data entries to an array, from
// kScatteredData or, for a capsule whose arrays and pages would meet there, from as high as
// keeps them apart. Up to kLargestStagedCapsule, every area lies clear of where capsule files
// and scenarios place their memory and below the platform's own (0x0FB00000 up), and the
// pages, the copy the module makes and the harness fit the emulated PC's 512 MiB.
inline constexpr uint32_t kStagedList = 0x00300000;
inline constexpr uint32_t kArrayStride = 0x3000;
inline constexpr uint32_t kStagedData = 0x00400000;
inline constexpr uint32_t kScatteredData = 0x00900000;
inline constexpr int32_t kScatteredStride = -0x2000;
inline constexpr uint32_t kEntriesPerArray = 4;
inline constexpr uint32_t kLargestStagedCapsule = 64u << 20;
// The store's chip erases 4 KiB blocks.
inline constexpr uint32_t kStoreBlockSize = 0x1000;

struct StagingLayout {
  uint32_t blocks = 0;  // data blocks: one, or one a page
  uint32_t arrays = 0;  // descriptor arrays, from kStagedList
  uint32_t data = 0;    // the capsule (contiguous) or its first page, the others below it
  // The page of block `index`.
  uint32_t block(uint32_t index) const;
};
// For a capsule of 1 to kLargestStagedCapsule bytes.
StagingLayout staging_layout(size_t capsule_size, bool scattered);

enum class CutBy : uint32_t { power = MACHINE_CUT_POWER, warm_reset = MACHINE_CUT_WARM_RESET };

struct AsOsOptions {
  bool scattered = false;
  std::optional<uint32_t> cut_after;  // programs after which the first boot ends
  CutBy cut_by = CutBy::power;
  // The store's unit as an earlier run left it, in place of the flash image's.
  std::optional<std::vector<uint8_t>> store_unit;
  // After the boot that takes the request up, the harness deletes it, as a platform's later
  // phase does; off only for a table that reads what the write itself left.
  bool take_up = true;
  // cut_after counts the programs and erases of that deletion, not of the first boot's write:
  // the write completes, the module runs, and the cut falls in the boot that deletes the request.
  bool cut_in_deletion = false;
};

// The variable the first boot writes; its value names the staged list.
struct OsVariable {
  std::u16string name;
  EFI_GUID vendor;
  uint32_t attributes;
};

// With a cut in the request's deletion: the boot after the cut, on what it left. After a warm
// reset RAM is kept with the capsule in it: a request the cut left is a flash update again, the
// same capsule handed over whole and then deleted (the take-up the cut broke, completed). After a
// power cut RAM is lost: an ordinary boot, nothing handed over, and a request left stays in the
// store until the next update's write replaces it.
struct AfterDeletionCut {
  bool request_left = false;  // the store as the cut left it held the request
  FoundationRun run;          // the Foundation's records of that boot
  std::optional<StoreWrite> request_deleted;  // its deletion of the request the cut left
};

struct AsOsRun {
  flash::flash_image flash;
  FlashUnits units;           // the store as the run left it
  MachineRun first;           // the first boot (and, but after a power cut, the boots after it too)
  std::optional<MachineRun> after_power_cut;  // the new QEMU process on the same store
  std::optional<Staged> staged;
  std::optional<StoreWrite> write;
  std::optional<Cut> cut;     // in the first boot's write, or (cut_in_deletion) in the deletion
  std::optional<StoreWrite> request_deleted;  // after the boot that took the request up
  // With a cut in the deletion: the first boot and the boot that ran the module, to the cut.
  std::optional<MachineRun> module_boot;
  std::optional<AfterDeletionCut> after_deletion_cut;
  FoundationRun run;          // the Foundation's records of the boot after the first
  // The run that tells what the boot after the first came to.
  const MachineRun &second() const {
    return module_boot ? *module_boot : after_power_cut ? *after_power_cut : first;
  }
};

// Why UEFI's UpdateCapsule would not stage the capsule file across a reset, in a few words:
// POPULATE_SYSTEM_TABLE or INITIATE_RESET without PERSIST_ACROSS_RESET (refused), or no
// PERSIST_ACROSS_RESET at all (processed at once); nothing for a capsule it stages.
std::optional<std::string> update_capsule_refusal(const std::vector<uint8_t> &capsule);

// The first boot's write done on a copy of `unit` on the host: what it answers and how many
// programs and erases it takes; with `then_delete`, the deletion after it instead.
VARIABLE_WRITE_RESULT dry_write(std::vector<uint8_t> unit, const OsVariable &variable, const std::vector<uint8_t> &value,
                                bool then_delete = false);

// The flash holds `store` (the scenario's own "CapsuleUpdateData" is not written by the host:
// the first boot writes `variable`); the scenario's memory is placed on the first boot, as an
// earlier update would have left it. Throws RunError and std::invalid_argument as
// run_scenario does, and std::invalid_argument before any boot for a capsule that
// update_capsule_refusal names.
AsOsRun run_as_os(const capsule_tool::Scenario &scenario, const std::vector<flash::variable_entry> &store,
                  const std::vector<uint8_t> &capsule, const OsVariable &variable, const std::vector<uint8_t> &te,
                  const std::vector<uint8_t> &boot_block, const RunOptions &options, const AsOsOptions &as_os);

// What the boot after an uncut first boot finds, as a scenario: `scenario` with the capsule
// where the first boot stages it, its descriptor arrays, and the variable naming the list.
capsule_tool::Scenario staged_scenario(const capsule_tool::Scenario &scenario, const std::vector<uint8_t> &capsule,
                                      bool scattered);

// A record of the store's unit as the project's reader walks it, in any state.
struct StoreRecord {
  uint32_t offset = 0;  // of its header, in the store
  uint8_t state = 0;
  std::u16string name;  // without the terminating zero
  EFI_GUID vendor = {};
  uint32_t data_size = 0;
};
// The store is the one the readers take of the unit's two regions; the walk ends where its
// records end; nothing when the unit holds no store.
std::optional<std::vector<StoreRecord>> store_records(const std::vector<uint8_t> &unit);
// "added", "added, in deleted transition", "deleted", "header valid only", ... or the number.
std::string variable_state_text(uint8_t state);

// The records of each boot of a run: split where a boot starts.
std::vector<std::vector<Event>> boots_of(const std::vector<Event> &records);

}  // namespace capsule_machine
