// The update loop on the emulated PC: the first boot's input (the pages it stages into, the
// operating system's half with the variable and the cut), and the boot or the process after it.
#include "qemu/machine_os_half.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "flash/firmware_volume_reader.h"
#include "flash/variable_store_reader.h"
#include "flash/variable_unit_writer.h"
#include "records/capsule.h"
#include "records/variable_store.h"
#include "report/names.h"
#include "scenario/scenario.h"

namespace capsule_machine {

namespace {

uint32_t pages_of(size_t bytes) { return static_cast<uint32_t>((bytes + kPageSize - 1) / kPageSize); }

// The pages the first boot writes, placed zeroed so that the guard lets it write them.
void place_staging(MachineInput &input, size_t capsule_size, bool scattered) {
  StagingLayout layout = staging_layout(capsule_size, scattered);
  uint32_t pages = scattered ? layout.blocks : pages_of(capsule_size);
  std::vector<uint8_t> zero(kPageSize, 0);
  for (uint32_t array = 0; array < layout.arrays; ++array) input.pages[kStagedList + array * kArrayStride] = zero;
  for (uint32_t page = 0; page < pages; ++page) {
    input.pages[scattered ? layout.block(page) : layout.data + page * kPageSize] = zero;
  }
}

template <typename T>
void append_bytes(std::vector<uint8_t> &out, const T &value) {
  const auto *bytes = reinterpret_cast<const uint8_t *>(&value);
  out.insert(out.end(), bytes, bytes + sizeof(T));
}

std::vector<uint8_t> os_half_body(const OsVariable &variable, const std::vector<uint8_t> &value,
                                  const flash::flash_image &flash, const AsOsOptions &as_os, size_t capsule_size) {
  if (variable.name.empty() || variable.name.size() > MACHINE_OS_HALF_NAME_LIMIT ||
      value.size() > MACHINE_OS_HALF_VALUE_LIMIT) {
    throw std::invalid_argument("a variable the operating system's half cannot hold");
  }
  MACHINE_INPUT_OS_HALF_BODY body = {};
  body.Flags = (as_os.scattered ? MACHINE_OS_HALF_SCATTERED : 0) | (as_os.take_up ? MACHINE_OS_HALF_TAKE_UP : 0) |
               (as_os.cut_in_deletion ? MACHINE_OS_HALF_CUT_DELETION : 0);
  body.ListAddress = kStagedList;
  body.DataAddress = staging_layout(capsule_size, as_os.scattered).data;
  body.DataStride = static_cast<uint32_t>(kScatteredStride);
  body.EntriesPerArray = kEntriesPerArray;
  body.ArrayStride = kArrayStride;
  body.StoreBase = static_cast<uint32_t>(flash.base);
  body.StoreSize = flash.peim_volume_offset;
  body.CutAfter = as_os.cut_after.value_or(MACHINE_CUT_NONE);
  body.CutBy = static_cast<uint32_t>(as_os.cut_by);
  body.Attributes = variable.attributes;
  body.NameLength = static_cast<uint32_t>(variable.name.size());
  body.ValueSize = static_cast<uint32_t>(value.size());
  body.Vendor = variable.vendor;
  // Built from the body's bytes rather than appended to an empty vector, which g++ 12 takes for
  // an overflow once this is inlined.
  const auto *body_bytes = reinterpret_cast<const uint8_t *>(&body);
  std::vector<uint8_t> out(body_bytes, body_bytes + sizeof body);
  for (char16_t unit : variable.name) append_bytes(out, unit);
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// The host's chip for a dry run of the first boot's write: programs clear bits, erases set a
// block to 0xFF, as the emulated PC's chip does.
UINT8 program_unit(VOID *context, UINT32 offset, UINT8 value) {
  (*static_cast<std::vector<uint8_t> *>(context))[offset] &= value;
  return FLASH_STATUS_READY;
}
UINT8 erase_unit(VOID *context, UINT32 offset) {
  auto &unit = *static_cast<std::vector<uint8_t> *>(context);
  std::fill(unit.begin() + offset, unit.begin() + offset + kStoreBlockSize, 0xFF);
  return FLASH_STATUS_READY;
}

template <typename T>
std::optional<T> first_of(const std::vector<Event> &records) {
  for (const Event &record : records) {
    if (const auto *found = std::get_if<T>(&record)) return *found;
  }
  return std::nullopt;
}

}  // namespace

uint32_t StagingLayout::block(uint32_t index) const {
  return blocks == 1 ? data : static_cast<uint32_t>(data + static_cast<int64_t>(index) * kScatteredStride);
}

StagingLayout staging_layout(size_t capsule_size, bool scattered) {
  StagingLayout layout;
  if (!scattered) {
    layout.blocks = 1;
    layout.arrays = 1;
    layout.data = kStagedData;
    return layout;
  }
  layout.blocks = pages_of(capsule_size);
  layout.arrays = (layout.blocks + kEntriesPerArray - 1) / kEntriesPerArray;
  // The lowest page lies on the first MiB boundary past the last array, or higher.
  uint32_t arrays_end = kStagedList + layout.arrays * kArrayStride;
  uint32_t lowest = (arrays_end + 0xFFFFF) & ~0xFFFFFu;
  uint32_t highest = lowest + (layout.blocks - 1) * static_cast<uint32_t>(-kScatteredStride);
  layout.data = std::max(kScatteredData, highest);
  return layout;
}

capsule_tool::Scenario staged_scenario(const capsule_tool::Scenario &scenario, const std::vector<uint8_t> &capsule,
                                      bool scattered) {
  capsule_tool::Scenario staged = scenario;
  staged.variable = capsule_tool::update_variable(kStagedList);
  StagingLayout layout = staging_layout(capsule.size(), scattered);
  if (!scattered) {
    staged.memory.push_back({kStagedList, std::vector<capsule_tool::Descriptor>{{capsule.size(), layout.data}, {0, 0}}});
    staged.memory.push_back({layout.data, capsule});
    return staged;
  }
  std::vector<std::vector<capsule_tool::Descriptor>> arrays(1);
  for (size_t offset = 0; offset < capsule.size(); offset += kPageSize) {
    size_t length = std::min<size_t>(kPageSize, capsule.size() - offset);
    uint32_t page = layout.block(static_cast<uint32_t>(offset / kPageSize));
    if (arrays.back().size() == kEntriesPerArray) {
      arrays.back().push_back({0, kStagedList + arrays.size() * kArrayStride});
      arrays.emplace_back();
    }
    arrays.back().push_back({length, page});
    staged.memory.push_back({page, std::vector<uint8_t>(capsule.begin() + offset, capsule.begin() + offset + length)});
  }
  arrays.back().push_back({0, 0});
  for (size_t index = 0; index < arrays.size(); ++index) {
    staged.memory.push_back({kStagedList + index * kArrayStride, arrays[index]});
  }
  return staged;
}

std::optional<std::vector<StoreRecord>> store_records(const std::vector<uint8_t> &unit) {
  VARIABLE_UNIT view = {{unit.data(), static_cast<UINT32>(unit.size()), 0}, kStoreBlockSize};
  VARIABLE_STORE store;
  UINT32 region = 0;
  if (ReadUnitStore(&view, &store, &region).Problem != FlashOk) return std::nullopt;
  std::vector<StoreRecord> records;
  UINT32 cursor = FIRST_VARIABLE_OFFSET;
  STORED_VARIABLE variable;
  while (NextVariable(&store, &cursor, &variable).Problem == FlashOk) {
    StoreRecord record;
    record.offset = variable.Header.Origin - store.Bytes.Origin;
    record.state = variable.State;
    for (UINT32 at = 0; at + 2 < variable.Name.Size; at += 2) record.name += static_cast<char16_t>(ViewRead16(variable.Name, at));
    std::memcpy(&record.vendor, variable.VendorGuid, sizeof(EFI_GUID));
    record.data_size = variable.Data.Size;
    records.push_back(record);
  }
  return records;
}

std::string variable_state_text(uint8_t state) {
  switch (state) {
    case VAR_ADDED:
      return "added";
    case VAR_ADDED_IN_DELETED_TRANSITION:
      return "added, in deleted transition";
    case VAR_ADDED & VAR_IN_DELETED_TRANSITION & VAR_DELETED:
      return "deleted";
    case VAR_HEADER_VALID_ONLY:
      return "header valid only";
    case 0xFF:
      return "header being written";
    default:
      return capsule_sim::hex(state);
  }
}

std::vector<std::vector<Event>> boots_of(const std::vector<Event> &records) {
  std::vector<std::vector<Event>> boots;
  for (const Event &record : records) {
    if (std::holds_alternative<Started>(record) || boots.empty()) boots.emplace_back();
    boots.back().push_back(record);
  }
  return boots;
}

VARIABLE_WRITE_RESULT dry_write(std::vector<uint8_t> unit, const OsVariable &variable, const std::vector<uint8_t> &value,
                                bool then_delete) {
  VARIABLE_UNIT view = {{unit.data(), static_cast<UINT32>(unit.size()), 0}, kStoreBlockSize};
  VARIABLE_UNIT_PORT port = {&unit, program_unit, erase_unit};
  std::u16string name = variable.name;
  VARIABLE_WRITE_RESULT written = WriteUnitVariable(&view, &port, name.c_str(), &variable.vendor, variable.attributes,
                                                    value.data(), static_cast<UINT32>(value.size()));
  if (!then_delete || written.Status != VariableWritten) return written;
  return DeleteUnitVariable(&view, &port, name.c_str(), &variable.vendor);
}

std::optional<std::string> update_capsule_refusal(const std::vector<uint8_t> &capsule) {
  if (capsule.size() < sizeof(EFI_CAPSULE_HEADER)) {
    return "a capsule file of " + std::to_string(capsule.size()) + " bytes, shorter than a capsule header (" +
           std::to_string(sizeof(EFI_CAPSULE_HEADER)) + " bytes): UpdateCapsule takes no such capsule";
  }
  uint32_t flags;
  std::memcpy(&flags, capsule.data() + offsetof(EFI_CAPSULE_HEADER, Flags), sizeof flags);
  bool persists = (flags & CAPSULE_FLAGS_PERSIST_ACROSS_RESET) != 0;
  std::string named = "its Flags " + capsule_sim::hex32(flags);
  // UEFI's UpdateCapsule answers EFI_INVALID_PARAMETER for these: nothing is staged.
  if (!persists && (flags & CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE) != 0) {
    return named + " hold CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE without CAPSULE_FLAGS_PERSIST_ACROSS_RESET, "
                   "which UpdateCapsule refuses";
  }
  if (!persists && (flags & CAPSULE_FLAGS_INITIATE_RESET) != 0) {
    return named + " hold CAPSULE_FLAGS_INITIATE_RESET without CAPSULE_FLAGS_PERSIST_ACROSS_RESET, "
                   "which UpdateCapsule refuses";
  }
  // Without it UpdateCapsule processes the capsule at once: there is nothing to stage across a reset.
  if (!persists) {
    return named + " lack CAPSULE_FLAGS_PERSIST_ACROSS_RESET: UpdateCapsule would process the capsule at once, "
                   "not stage it across a reset";
  }
  return std::nullopt;
}

AsOsRun run_as_os(const capsule_tool::Scenario &scenario, const std::vector<flash::variable_entry> &store,
                  const std::vector<uint8_t> &capsule, const OsVariable &variable, const std::vector<uint8_t> &te,
                  const std::vector<uint8_t> &boot_block, const RunOptions &options, const AsOsOptions &as_os) {
  if (capsule.empty()) throw std::invalid_argument("an empty capsule file");
  // The staging areas hold that much without meeting each other.
  if (capsule.size() > kLargestStagedCapsule) {
    throw std::invalid_argument("a capsule file of " + std::to_string(capsule.size()) +
                                " bytes: the operating system's half stages at most " +
                                std::to_string(kLargestStagedCapsule) + " bytes");
  }
  if (auto refusal = update_capsule_refusal(capsule)) throw std::invalid_argument(*refusal);
  AsOsRun run;
  flash::flash_image_options flash_options;
  flash_options.variables = store;
  flash_options.top_file_payload = boot_block;
  run.flash = flash::build_flash_image(te, flash_options);
  run.units = split_flash(run.flash.image, run.flash.peim_volume_offset);
  if (as_os.store_unit) {
    if (as_os.store_unit->size() != run.units.store.size()) {
      throw std::invalid_argument("a store unit of " + std::to_string(as_os.store_unit->size()) + " bytes, not " +
                                  std::to_string(run.units.store.size()));
    }
    run.units.store = *as_os.store_unit;
  }
  uint32_t base = static_cast<uint32_t>(run.flash.base);

  if (as_os.cut_after) {
    VARIABLE_WRITE_RESULT dry =
        dry_write(run.units.store, variable, capsule_tool::update_variable(kStagedList), as_os.cut_in_deletion);
    uint32_t operations = dry.Programs + dry.Erases;
    if (dry.Status == VariableWritten && *as_os.cut_after > operations) {
      throw std::invalid_argument("--cut-after " + std::to_string(*as_os.cut_after) + " is past the " +
                                  (as_os.cut_in_deletion ? "request's deletion's" : "write's") + " end: it takes " +
                                  std::to_string(dry.Programs) + (dry.Programs == 1 ? " program and " : " programs and ") +
                                  std::to_string(dry.Erases) + (dry.Erases == 1 ? " erase" : " erases") +
                                  ", so a cut comes after 0 to " + std::to_string(operations) + " of them");
    }
  }
  MachineInput first = scenario_input(scenario, base, {true, true});
  place_staging(first, capsule.size(), as_os.scattered);
  first.foundation->os_half = os_half_body(variable, capsule_tool::update_variable(kStagedList), run.flash, as_os,
                                            capsule.size());
  if (auto problem = check_input(first)) throw std::invalid_argument(*problem);

  RunOptions machine = options;
  machine.reboot = true;
  machine.fw_cfg_files.push_back({MACHINE_CAPSULE_NAME, capsule});
  run.first = run_machine(machine, encode_input(first), run.units);
  std::vector<std::vector<Event>> boots = boots_of(run.first.events);
  if (!boots.empty()) {
    run.staged = first_of<Staged>(boots.front());
    run.write = first_of<StoreWrite>(boots.front());
    run.cut = first_of<Cut>(boots.front());
  }
  if (boots.size() > 1) {
    if (auto deleted = first_of<RequestDeleted>(boots[1])) run.request_deleted = deleted->deletion;
  }
  std::optional<Cut> deletion_cut;
  if (boots.size() > 1 && !run.cut) deletion_cut = first_of<Cut>(boots[1]);
  if (deletion_cut) {
    // The module's boot ended by the cut: its records are the report's; the boot after it is
    // told apart.
    run.cut = deletion_cut;
    run.module_boot = run.first;
    run.module_boot->outcome = Outcome::cut;
    run.module_boot->events.clear();
    for (size_t boot = 0; boot < 2; ++boot) {
      run.module_boot->events.insert(run.module_boot->events.end(), boots[boot].begin(), boots[boot].end());
    }
    run.run = foundation_run(run.module_boot->events);
    run.after_deletion_cut.emplace();
  }
  if (run.first.outcome != Outcome::cut) {
    if (!deletion_cut) {
      run.run = foundation_run(run.first.events);
      return run;
    }
    // A warm reset: the boot after it in the same process, RAM kept.
    std::vector<Event> after;
    for (size_t boot = 2; boot < boots.size(); ++boot) after.insert(after.end(), boots[boot].begin(), boots[boot].end());
    run.after_deletion_cut->run = foundation_run(after);
    if (auto deleted = first_of<RequestDeleted>(after)) run.after_deletion_cut->request_deleted = deleted->deletion;
  } else {
    // The power came back: a new process, the store as the chip kept it, RAM all zeros.
    MachineInput second = scenario_input(scenario, base, {true, false});
    place_staging(second, capsule.size(), as_os.scattered);
    for (auto &[address, bytes] : second.pages) std::fill(bytes.begin(), bytes.end(), 0);
    RunOptions cold = options;
    cold.reboot = false;
    // A cut in the deletion came after the hand-off: the memory file keeps what it received.
    if (deletion_cut) cold.memory_file.clear();
    run.after_power_cut = run_machine(cold, encode_input(second), run.units);
    if (!deletion_cut) {
      run.run = foundation_run(run.after_power_cut->events);
      return run;
    }
    run.after_deletion_cut->run = foundation_run(run.after_power_cut->events);
  }
  // The boot after the cut read the store as the cut left it.
  const auto &chosen = run.after_deletion_cut->run.boot_mode_chosen;
  run.after_deletion_cut->request_left = chosen && chosen->variable_found;
  return run;
}

}  // namespace capsule_machine
