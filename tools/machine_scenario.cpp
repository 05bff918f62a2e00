// A scenario on the emulated PC: its flash image and input, and the Foundation's records read
// back as the host platform's typed records.
#include "tools/machine_scenario.h"

#include <cstring>
#include <stdexcept>
#include <type_traits>

#include "flash/pe_coff.h"
#include "machine/machine_protocol.h"
#include "records/variable_store.h"
#include "sim/names.h"

namespace capsule_machine {

using capsule_sim::CallValue;
using capsule_sim::Field;
using capsule_sim::Service;

// The machine numbers services and fields in the host platform's order.
static_assert(static_cast<int>(Service::InstallPpi) == MachineInstallPpi);
static_assert(static_cast<int>(Service::CopyMem) == MachineCopyMem);
static_assert(static_cast<int>(Service::FreePages) == MachineFreePages);
static_assert(static_cast<int>(Service::GetVariable) == MachineGetVariable);
static_assert(static_cast<int>(Service::HandleCapsule) == MachineHandleCapsule);
static_assert(static_cast<int>(Field::PpiList) == MachinePpiList);
static_assert(static_cast<int>(Field::Memory) == MachineMemory);
static_assert(static_cast<int>(Field::CallerId) == MachineCallerId);
static_assert(static_cast<int>(Field::Buffer) == MachineBuffer);

namespace {

// The variable carries these attributes by either route into the flash: the image builder's list
// in scenario_flash, or the store writer in put_store.
constexpr uint32_t kVariableAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

template <typename T>
std::optional<T> body_as(const std::vector<uint8_t> &body) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (body.size() != sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, body.data(), sizeof(T));
  return value;
}

struct BadRecord : std::runtime_error {
  using std::runtime_error::runtime_error;
};

template <typename T>
T body_of(const FoundationRecord &record) {
  auto value = body_as<T>(record.body);
  if (!value) throw BadRecord("a Foundation record of type " + std::to_string(record.type) + " of the wrong length");
  return *value;
}

capsule_sim::GuidBytes guid_bytes(const uint8_t *bytes) {
  capsule_sim::GuidBytes out;
  std::memcpy(out.data(), bytes, out.size());
  return out;
}

CallValue value_of(const MACHINE_CALL_VALUE &header, const uint8_t *payload) {
  auto field = static_cast<Field>(header.Field);
  uint64_t number = 0;
  if (header.Length == sizeof(number)) std::memcpy(&number, payload, sizeof(number));
  switch (header.Kind) {
    case MachineValueNull:
      return CallValue::null(field);
    case MachineValueAddress:
      return CallValue::address(field, number);
    case MachineValueNumber:
      return CallValue::of_number(field, number);
    case MachineValueCount:
      return CallValue::count(field, number);
    case MachineValueCode:
      return CallValue::code(field, static_cast<uint32_t>(number));
    case MachineValueGuid: {
      if (header.Length != sizeof(EFI_GUID)) throw BadRecord("a GUID value of the wrong length");
      EFI_GUID guid;
      std::memcpy(&guid, payload, sizeof(guid));
      return CallValue::of_guid(field, guid);
    }
    case MachineValueUnreadableGuid:
      return CallValue::unreadable_guid(field, number);
    case MachineValueName: {
      std::u16string name(header.Length / sizeof(char16_t), u'\0');
      std::memcpy(name.data(), payload, name.size() * sizeof(char16_t));
      return CallValue::of_name(field, std::move(name));
    }
    default:
      throw BadRecord("a call value of unknown kind " + std::to_string(header.Kind));
  }
}

// A call record: its header and its values.
std::pair<MACHINE_CALL_RECORD, std::vector<CallValue>> call_of(const FoundationRecord &record) {
  MACHINE_CALL_RECORD header;
  if (record.body.size() < sizeof(header)) throw BadRecord("a call record cut short");
  std::memcpy(&header, record.body.data(), sizeof(header));
  std::vector<CallValue> values;
  size_t at = sizeof(header);
  for (uint8_t index = 0; index < header.ValueCount; ++index) {
    MACHINE_CALL_VALUE value;
    if (record.body.size() - at < sizeof(value)) throw BadRecord("a call value cut short");
    std::memcpy(&value, record.body.data() + at, sizeof(value));
    at += sizeof(value);
    if (record.body.size() - at < value.Length) throw BadRecord("a call value's payload cut short");
    values.push_back(value_of(value, record.body.data() + at));
    at += value.Length;
  }
  if (header.Service >= MachineServiceCount)
    throw BadRecord("a call of unknown service " + std::to_string(header.Service));
  return {header, std::move(values)};
}

void take(FoundationRun &run, const FoundationRecord &record) {
  capsule_sim::RunRecord &out = run.record;
  switch (record.type) {
    case MACHINE_RECORD_WARM_RESET:
      body_of<uint32_t>(record);
      ++run.warm_resets;
      return;
    case MACHINE_RECORD_BOOT_MODE_CHOSEN: {
      auto r = body_of<MACHINE_BOOT_MODE_CHOSEN_RECORD>(record);
      run.boot_mode_chosen = BootModeChosen{r.MarkerFound != 0, r.VariableFound != 0, r.BootMode, r.PagesKept};
      return;
    }
    case MACHINE_RECORD_DISPATCHED: {
      auto r = body_of<MACHINE_DISPATCHED_RECORD>(record);
      run.dispatched = Dispatched{r.EntryPoint, r.PeiServices, r.ServicesTable, r.DepexSatisfied != 0};
      return;
    }
    case MACHINE_RECORD_CALL: {
      auto [header, values] = call_of(record);
      out.calls.push_back({static_cast<Service>(header.Service), std::move(values), {}, std::nullopt, false});
      return;
    }
    case MACHINE_RECORD_CALL_END: {
      auto [header, values] = call_of(record);
      if (out.calls.empty() || static_cast<int>(out.calls.back().service) != header.Service) {
        throw BadRecord("the end of a call that did not begin");
      }
      capsule_sim::ServiceCall &call = out.calls.back();
      for (CallValue &value : values) call.outputs.push_back(std::move(value));
      if (header.Flags & MACHINE_CALL_HAS_STATUS) call.status = header.Status;
      call.unsupported = (header.Flags & MACHINE_CALL_UNSUPPORTED) != 0;
      return;
    }
    case MACHINE_RECORD_STATUS_CODE: {
      auto r = body_of<MACHINE_STATUS_CODE_RECORD>(record);
      capsule_sim::StatusCodeReport report{r.Type, r.Value, r.Instance, std::nullopt, r.WithData != 0};
      if (r.HasCaller) {
        EFI_GUID caller;
        std::memcpy(&caller, r.Caller, sizeof(caller));
        report.caller = caller;
      }
      out.status_codes.push_back(report);
      return;
    }
    case MACHINE_RECORD_ALLOCATION: {
      auto r = body_of<MACHINE_ALLOCATION_RECORD>(record);
      out.allocations.push_back({r.MemoryType, r.Pages, r.Address});
      return;
    }
    case MACHINE_RECORD_COPY: {
      auto r = body_of<MACHINE_COPY_RECORD>(record);
      out.copies.push_back({r.Destination, r.Source, r.Length});
      return;
    }
    case MACHINE_RECORD_HOB_CREATED: {
      auto r = body_of<MACHINE_HOB_CREATED_RECORD>(record);
      out.created_hobs.push_back({r.Address, r.Type, r.Length, std::nullopt, std::nullopt});
      return;
    }
    case MACHINE_RECORD_HANDOFF: {
      auto r = body_of<MACHINE_BYTES_AT_RECORD>(record);
      capsule_sim::Handoff handoff{r.Address, std::nullopt};
      if (r.Readable) handoff.first_bytes = guid_bytes(r.Bytes);
      out.handoffs.push_back(handoff);
      return;
    }
    case MACHINE_RECORD_RETURNED:
      run.result.status = body_of<uint32_t>(record);
      run.returned = true;
      return;
    case MACHINE_RECORD_RUN_STATE: {
      auto r = body_of<MACHINE_RUN_STATE_RECORD>(record);
      out.boot_mode = r.BootMode;
      if (r.DeepestStack != 0) run.result.stack_bytes = r.DeepestStack;
      out.copied_kinds.assign(out.copies.size(), std::nullopt);
      return;
    }
    case MACHINE_RECORD_CAPSULE_HOB: {
      auto r = body_of<MACHINE_CAPSULE_HOB_RECORD>(record);
      if (r.Index >= out.created_hobs.size()) throw BadRecord("the state of a capsule HOB never created");
      out.created_hobs[r.Index].capsule_base = r.BaseAddress;
      out.created_hobs[r.Index].capsule_length = r.Length;
      return;
    }
    case MACHINE_RECORD_COPIED_KIND: {
      auto r = body_of<MACHINE_BYTES_AT_RECORD>(record);
      if (r.Address >= out.copied_kinds.size()) throw BadRecord("the state of a copy never made");
      if (r.Readable) out.copied_kinds[r.Address] = guid_bytes(r.Bytes);
      return;
    }
    default:
      throw BadRecord("a Foundation record of unknown type " + std::to_string(record.type));
  }
}

}  // namespace

flash::flash_image scenario_flash(const capsule_sim::Scenario &scenario, const std::vector<uint8_t> &te,
                                  const std::vector<uint8_t> &boot_block) {
  flash::flash_image_options options;
  options.variables.emplace();
  if (scenario.variable) {
    options.variables->push_back(
        {u"CapsuleUpdateData", EFI_CAPSULE_VENDOR_GUID, kVariableAttributes, *scenario.variable});
  }
  options.top_file_payload = boot_block;
  return flash::build_flash_image(te, options);
}

MachineInput scenario_input(const capsule_sim::Scenario &scenario, uint32_t flash_base, const AcrossReset &reset) {
  MachineInput input;
  input.flash_base = flash_base;
  for (const capsule_sim::MemoryRegion &region : scenario.memory) {
    std::vector<uint8_t> bytes = capsule_sim::region_bytes(region);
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
                    (scenario.handoff ? MACHINE_PPI_CAPSULE_HANDOFF : 0);
  foundation.handoff_answer = scenario.handoff.value_or(EFI_SUCCESS);
  for (const auto &[service, status] : scenario.fail) {
    foundation.fails.push_back({static_cast<uint32_t>(service), status});
  }
  for (const capsule_sim::HobEntry &hob : scenario.hobs) {
    foundation.hobs.push_back({hob.type, 0, 0, hob.base, hob.length});
  }
  input.foundation = std::move(foundation);
  return input;
}

FoundationRun foundation_run(const std::vector<Record> &records) {
  FoundationRun run;
  try {
    for (const Record &record : records) {
      if (const auto *foundation = std::get_if<FoundationRecord>(&record)) {
        take(run, *foundation);
      } else if (const auto *fault = std::get_if<PageFault>(&record); fault && run.dispatched && !run.returned) {
        run.result.fault = fault->address;
        run.result.fault_instruction = fault->eip;
      }
    }
  } catch (const BadRecord &bad) {
    run.problem = bad.what();
  }
  run.record.copied_kinds.resize(run.record.copies.size());
  return run;
}

std::string flash_place(const flash::flash_image &flash, uint32_t address) {
  // The lower bound is tested first, because the subtraction would wrap for an address below the
  // base.
  if (address < flash.base || address - flash.base >= flash.image.size()) return "outside the flash";
  FLASH_VIEW te = {flash.image.data() + flash.te_offset, static_cast<UINT32>(flash.image.size() - flash.te_offset), 0};
  PE_COFF_IMAGE image;
  if (ReadTeImage(te, &image).Problem == FlashOk && address >= image.ImageBase) {
    uint64_t rva = address - image.ImageBase;
    for (UINT32 index = 0; index < image.NumberOfSections; ++index) {
      IMAGE_SECTION section;
      ReadImageSection(&image, index, &section);
      // A section covers its start but not its end. With a start of 0x220, an address 0x2B7 into
      // the image lies 0x97 into that section.
      if (rva < section.VirtualAddress || rva - section.VirtualAddress >= section.VirtualSize) continue;
      // The name field is eight bytes padded with nulls, and has no terminator when all eight are
      // used. It is therefore copied at full length and then cut at the first null, if there is
      // one.
      std::string name(reinterpret_cast<const char *>(section.Name), 8);
      name.resize(name.find('\0') == std::string::npos ? 8 : name.find('\0'));
      return name + "+" + capsule_sim::hex(rva - section.VirtualAddress);
    }
  }
  return "the flash, outside the PEIM's image";
}

ScenarioRun run_scenario(const capsule_sim::Scenario &scenario, const std::vector<uint8_t> &te,
                         const std::vector<uint8_t> &boot_block, const RunOptions &options, const AcrossReset &reset) {
  ScenarioRun run;
  run.flash = scenario_flash(scenario, te, boot_block);
  MachineInput input = scenario_input(scenario, static_cast<uint32_t>(run.flash.base), reset);
  if (auto problem = check_input(input)) throw std::invalid_argument(*problem);
  RunOptions machine = options;
  machine.reboot = reset.reset_first;
  run.machine = run_machine(machine, encode_input(input), run.flash.image);
  run.run = foundation_run(run.machine.records);
  return run;
}

}  // namespace capsule_machine
