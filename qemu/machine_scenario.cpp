// A scenario on the emulated PC: its flash image and input, and the Foundation's events read
// back as the host platform's typed events.
#include "qemu/machine_scenario.h"

#include "qemu/machine_fault.h"

#include <cstring>
#include <stdexcept>
#include <string_view>

#include <algorithm>

#include "flash/firmware_volume_reader.h"
#include "flash/pe_coff_reader.h"
#include "flash/shim_flash_image.h"
#include "flash/variable_store_writer.h"
#include "machine/machine_protocol.h"
#include "records/capsule_update_variable.h"
#include "records/variable_store.h"
#include "report/names.h"
#include "scenario/scenario_platform.h"

namespace capsule_machine {

namespace {

constexpr uint32_t kVariableAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// The bytes "CapsuleUpdateData" with `data` bytes of value takes in a store of its own.
uint64_t store_bytes_for(size_t data) {
  std::u16string_view name = CAPSULE_UPDATE_VARIABLE_NAME;
  return sizeof(VARIABLE_STORE_HEADER) + sizeof(AUTHENTICATED_VARIABLE_HEADER) + (name.size() + 1) * sizeof(char16_t) +
         uint64_t{data};
}

std::string store_size_text() {
  return "the emulated PC's variable store holds " + capsule_sim::hex32(flash::flash_image_store_size()) +
         " bytes, its headers included";
}

}  // namespace

namespace {

// The host's chip for the store writer: programs clear bits, as flash does.
UINT8 program_array(VOID *context, UINT32 offset, UINT8 value) {
  auto &store = *static_cast<std::vector<uint8_t> *>(context);
  store[offset] &= value;
  return FLASH_STATUS_READY;
}

// The scenario's store in place of the empty one, and the update variable written into it.
void put_store(flash::flash_image &flash, const capsule_tool::Scenario &scenario, std::vector<uint8_t> store) {
  FIRMWARE_VOLUME volume;
  FLASH_VIEW image = {flash.image.data(), static_cast<UINT32>(flash.image.size()), 0};
  if (ReadFirmwareVolume(image, flash.nv_volume_offset, &volume).Problem != FlashOk) {
    throw std::invalid_argument("the flash image's NV-data volume does not read");
  }
  uint32_t room = volume.Bytes.Size - volume.HeaderLength;
  if (store.size() > room) {
    throw std::invalid_argument("variable_store: a store of " + std::to_string(store.size()) +
                                " bytes does not fit the emulated PC's store unit, which holds " +
                                std::to_string(room));
  }
  VARIABLE_STORE read;
  if (ReadVariableStore({store.data(), static_cast<UINT32>(store.size()), 0}, &read).Problem != FlashOk) {
    throw std::invalid_argument("variable_store: the store does not read");
  }
  if (scenario.variable) {
    VARIABLE_WRITE_PORT port = {&store, program_array};
    VARIABLE_WRITE_RESULT written =
        WriteVariable(&read, &port, CAPSULE_UPDATE_VARIABLE_NAME, &CAPSULE_UPDATE_VARIABLE_VENDOR, kVariableAttributes,
                      scenario.variable->data(), static_cast<UINT32>(scenario.variable->size()));
    if (written.Status != VariableWritten) {
      throw std::invalid_argument(std::string("variable_store: \"CapsuleUpdateData\" cannot be written into it: ") +
                                  VariableWriteStatusText(written.Status));
    }
  }
  std::fill(flash.image.begin() + flash.nv_volume_offset + volume.HeaderLength,
            flash.image.begin() + flash.nv_volume_offset + volume.Bytes.Size, 0xFF);
  std::copy(store.begin(), store.end(), flash.image.begin() + flash.nv_volume_offset + volume.HeaderLength);
}

// The module's flash image, or with the shim's file ahead of the module's.
flash::flash_image build_flash(const std::vector<uint8_t> &te, const std::vector<uint8_t> &shim_te,
                               const flash::flash_image_options &options) {
  if (shim_te.empty()) return flash::build_flash_image(te, options);
  return flash::build_flash_image_with_shim(te, shim_te, options).image;
}

}  // namespace

flash::flash_image scenario_flash(const capsule_tool::Scenario &scenario, const std::vector<uint8_t> &te,
                                  const std::vector<uint8_t> &boot_block, std::span<const uint8_t> store,
                                  const std::vector<uint8_t> &shim_te) {
  flash::flash_image_options options;
  options.variables.emplace();
  if (!store.empty()) {
    if (store.size() > flash::flash_image_store_size()) {
      throw std::invalid_argument("its variable store of " + capsule_sim::hex32(static_cast<uint32_t>(store.size())) +
                                  " bytes does not fit: " + store_size_text());
    }
    options.top_file_payload = boot_block;
    flash::flash_image flash = build_flash(te, shim_te, options);
    put_store(flash, scenario, std::vector<uint8_t>(store.begin(), store.end()));
    return flash;
  }
  if (scenario.variable) {
    if (store_bytes_for(scenario.variable->size()) > flash::flash_image_store_size()) {
      throw std::invalid_argument("its variable of " + std::to_string(scenario.variable->size()) +
                                  " bytes does not fit: " + store_size_text());
    }
    options.variables->push_back(
        {CAPSULE_UPDATE_VARIABLE_NAME, CAPSULE_UPDATE_VARIABLE_VENDOR, kVariableAttributes, *scenario.variable});
  }
  options.top_file_payload = boot_block;
  return build_flash(te, shim_te, options);
}

MachineInput scenario_input(const capsule_tool::Scenario &scenario, uint32_t flash_base, const AcrossReset &reset) {
  MachineInput input;
  input.flash_base = flash_base;
  for (const capsule_tool::MemoryRegion &region : scenario.memory) {
    std::vector<uint8_t> bytes = capsule_tool::region_bytes(region);
    if (region.address >= SIZE_4GB || !input.place(static_cast<uint32_t>(region.address), bytes)) {
      throw std::invalid_argument("a region that does not lie below 4 GiB");
    }
  }
  FoundationInput foundation;
  foundation.boot_mode = reset.choose_boot_mode ? BOOT_WITH_FULL_CONFIGURATION : scenario.boot_mode;
  foundation.flags = (reset.choose_boot_mode ? MACHINE_FOUNDATION_DECIDE_BOOT_MODE : 0) |
                     (reset.reset_first ? MACHINE_FOUNDATION_RESET_FIRST : 0);
  foundation.ppis = (scenario.memory_discovered ? MACHINE_PPI_MEMORY_DISCOVERED : 0) |
                    (scenario.variable_ppi ? MACHINE_PPI_READ_ONLY_VARIABLE : 0) |
                    (scenario.variable2_ppi ? MACHINE_PPI_READ_ONLY_VARIABLE2 : 0);
  // The application: its stand-ins, and the update variable.
  foundation.stand_ins = capsule_tool::scenario_stand_ins(scenario);
  if (reset.choose_boot_mode) foundation.boot_variable = {CAPSULE_UPDATE_VARIABLE_NAME, CAPSULE_UPDATE_VARIABLE_VENDOR};
  for (const auto &[service, status] : scenario.fail) {
    foundation.fails.push_back({static_cast<uint32_t>(service), status});
  }
  for (const capsule_sim::HobEntry &hob : scenario.hobs) {
    foundation.hobs.push_back({hob.type, 0, 0, hob.base, hob.length});
  }
  input.foundation = std::move(foundation);
  return input;
}

FoundationRun foundation_run(const std::vector<Event> &records) {
  capsule_sim::StreamDecoder decoder;
  FoundationRun run;
  try {
    for (const Event &record : records) {
      if (const auto *foundation = std::get_if<FoundationEvent>(&record)) {
        decoder.take(foundation->type, foundation->body, foundation->offset);
      }
    }
  } catch (const capsule_sim::StreamError &error) {
    run.problem = error.what();
  }
  static_cast<capsule_sim::StreamRun &>(run) = std::move(decoder.run());
  run.record.copied_kinds.resize(run.record.copies.size());
  return run;
}

namespace {

bool not_called(const FoundationEvent &event) {
  FOUNDATION_DISPATCHED_EVENT dispatched;
  if (event.type != FOUNDATION_EVENT_DISPATCHED || event.body.size() != sizeof dispatched) return false;
  std::memcpy(&dispatched, event.body.data(), sizeof dispatched);
  return dispatched.DepexSatisfied == 0;
}

// Each PEIM's events, as the test firmware's calls divide the boot's: `called` with the
// PEIM's word and the Foundation's events of its run, `outside` with each event of no run.
template <typename Called, typename Outside>
void divide_events(const MachineRun &machine, Called called, Outside outside) {
  const PeimCalled *open = nullptr;
  for (const Event &event : machine.events) {
    if (const auto *call = std::get_if<PeimCalled>(&event)) {
      open = call;
      called(*call, nullptr);
      continue;
    }
    const auto *foundation = std::get_if<FoundationEvent>(&event);
    if (foundation != nullptr && open != nullptr && not_called(*foundation)) open = nullptr;
    if (foundation != nullptr && open != nullptr) {
      called(*open, &event);
    } else {
      outside(event);
    }
  }
}

}  // namespace

std::vector<CalledPeim> called_peims(const MachineRun &machine) {
  std::vector<CalledPeim> calls;
  std::vector<Event> before;  // the boot's Foundation events before the first call
  std::vector<std::vector<Event>> runs;
  divide_events(
      machine,
      [&](const PeimCalled &call, const Event *event) {
        if (event == nullptr) {
          calls.push_back({call, {}});
          runs.push_back(before);
        } else {
          runs.back().push_back(*event);
        }
      },
      [&](const Event &event) {
        if (calls.empty() && std::holds_alternative<FoundationEvent>(event)) before.push_back(event);
      });
  for (size_t index = 0; index < calls.size(); ++index) calls[index].run = foundation_run(runs[index]);
  return calls;
}

FoundationRun module_run(const MachineRun &machine, uint32_t module_file_address) {
  for (CalledPeim &call : called_peims(machine)) {
    if (call.called.file_address == module_file_address) return std::move(call.run);
  }
  std::vector<Event> events;
  divide_events(
      machine,
      [&](const PeimCalled &call, const Event *event) {
        if (event != nullptr && call.file_address == module_file_address) events.push_back(*event);
      },
      [&](const Event &event) { events.push_back(event); });
  return foundation_run(events);
}

std::string flash_place(const flash::flash_image &flash, uint32_t address) {
  if (address < flash.base || address - flash.base >= flash.image.size()) return "outside the flash";
  FLASH_VIEW te = {flash.image.data() + flash.te_offset, static_cast<UINT32>(flash.image.size() - flash.te_offset), 0};
  PE_COFF_IMAGE image;
  if (ReadTeImage(te, &image).Problem == FlashOk && address >= image.ImageBase) {
    uint64_t rva = address - image.ImageBase;
    for (UINT32 index = 0; index < image.NumberOfSections; ++index) {
      IMAGE_SECTION section;
      ReadImageSection(&image, index, &section);
      if (rva < section.VirtualAddress || rva - section.VirtualAddress >= section.VirtualSize) continue;
      std::string name(reinterpret_cast<const char *>(section.Name), 8);
      name.resize(name.find('\0') == std::string::npos ? 8 : name.find('\0'));
      return name + "+" + capsule_sim::hex(rva - section.VirtualAddress);
    }
  }
  return "the flash, outside the PEIM's image";
}

ReadableFlash readable_flash(const flash::flash_image &flash, size_t boot_block_size) {
  constexpr uint64_t kPage = 0x1000;
  uint64_t end = flash.base + flash.image.size();
  uint64_t boot_block = boot_block_size > end - flash.base ? flash.base : (end - boot_block_size) & ~(kPage - 1);
  return {flash.base, std::span<const uint8_t>(flash.image.data(), boot_block - flash.base)};
}

ScenarioRun run_scenario(const capsule_tool::Scenario &scenario, const std::vector<uint8_t> &te,
                         const std::vector<uint8_t> &boot_block, const RunOptions &options, const AcrossReset &reset,
                         std::span<const uint8_t> store, const std::vector<uint8_t> &shim_te) {
  ScenarioRun run;
  run.flash = scenario_flash(scenario, te, boot_block, store, shim_te);
  MachineInput input = scenario_input(scenario, static_cast<uint32_t>(run.flash.base), reset);
  if (auto problem = check_input(input)) throw std::invalid_argument(*problem);
  RunOptions machine = options;
  machine.reboot = reset.reset_first;
  // The store's volume on its own writable unit, the rest read-only: every address as in the
  // one-file image.
  run.units = split_flash(run.flash.image, run.flash.peim_volume_offset);
  run.machine = run_machine(machine, encode_input(input), run.units);
  run.run = module_run(run.machine, static_cast<uint32_t>(run.flash.base + run.flash.module_file_offset));
  note_fault_exception(run.machine.events, run.run.result);
  return run;
}

}  // namespace capsule_machine
