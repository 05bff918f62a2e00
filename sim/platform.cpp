// Setting up the platform for one boot, and recording what a PEIM asks of it.
#include "sim/platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "records/hob.h"
#include "sim/flash_contents.h"
#include "sim/names.h"

namespace capsule_sim {
namespace {

Platform *active_platform = nullptr;

// What a variable the scenario gives is read with: non-volatile, boot and runtime access.
constexpr uint32_t kGivenVariableAttributes = 0x7;

EFI_PEI_PPI_DESCRIPTOR own_descriptor(const EFI_GUID &guid, void *interface) {
  return {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &guid, interface};
}

}  // namespace

Platform::Platform(const Scenario &scenario, const Layout &layout)
    : layout_(layout),
      memory_(scenario.guarded),
      hob_list_(memory_, layout.hob_list, layout.hob_list_size, layout.memory_bottom, layout.memory_top),
      ppis_(&Platform::notify, this),
      table_{},
      services_pointer_(reinterpret_cast<const EFI_PEI_SERVICES *>(&table_)) {
  if (active_platform != nullptr) throw std::logic_error("another Platform is already active");
  active_platform = this;
  memory_.reserve(layout_.memory_bottom, layout_.memory_top - layout_.memory_bottom);
  memory_.reserve(layout_.shadow, layout_.shadow_size);
  shadow_next_ = layout_.shadow;
  fill_table();
  memory_discovered_descriptor_ = own_descriptor(EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID, nullptr);
  variable_descriptor_ = own_descriptor(EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID, &variable_ppi_);
  handoff_descriptor_ = own_descriptor(gPeiCapsuleHandoffPpiGuid, &handoff_ppi_);
  free_memory_top_ = layout_.memory_top;

  boot_mode_ = scenario.boot_mode;
  for (const MemoryRegion &region : scenario.memory) place(region);
  for (const HobEntry &hob : scenario.hobs) insert_hob(hob);
  if (scenario.variable) set_variable(u"CapsuleUpdateData", EFI_CAPSULE_VENDOR_GUID, *scenario.variable);
  set_memory_discovered(scenario.memory_discovered);
  set_variable_ppi(scenario.variable_ppi);
  set_handoff(scenario.handoff);
  failures_ = scenario.fail;
}

Platform::~Platform() { active_platform = nullptr; }

Platform &Platform::active() {
  if (active_platform == nullptr) {
    std::fputs("capsule_sim: a service was called with no Platform active\n", stderr);
    std::abort();
  }
  return *active_platform;
}

void Platform::place(const MemoryRegion &region) {
  std::vector<uint8_t> bytes = region_bytes(region);
  memory_.write(region.address, bytes);
  placed_.emplace_back(region.address, bytes.size());
}

void Platform::set_variable(std::u16string name, const EFI_GUID &vendor, std::vector<uint8_t> value) {
  for (Variable &variable : variables_) {
    if (variable.name == name && guids_equal(variable.vendor, vendor)) {
      variable.value = std::move(value);
      return;
    }
  }
  variables_.push_back({std::move(name), vendor, std::move(value), kGivenVariableAttributes});
}

void Platform::set_variable_store(std::vector<uint8_t> image) {
  FlashContents contents = read_flash_contents(image);
  const StoreInfo *found = nullptr;
  for (const VolumeInfo &volume : contents.volumes) {
    if (found == nullptr && volume.store) found = &*volume.store;
  }
  if (contents.store) found = &*contents.store;
  if (found == nullptr) throw FlashInputError(0, "holds no variable store: no NV-data volume");
  store_image_ = std::move(image);
  store_ = VARIABLE_STORE{{store_image_.data() + found->offset, found->size, found->offset}};
}

// A given variable first; then the store, read as firmware reads it.
std::optional<Platform::Variable> Platform::find_variable(const CHAR16 *name, const EFI_GUID &vendor) const {
  for (const Variable &variable : variables_) {
    if (variable.name == name && guids_equal(variable.vendor, vendor)) return variable;
  }
  STORED_VARIABLE stored;
  if (!store_ || FindVariable(&*store_, name, &vendor, &stored).Problem != FlashOk) return std::nullopt;
  std::u16string stored_name;
  for (uint32_t at = 0; at + 2 < stored.Name.Size; at += 2) stored_name.push_back(ViewRead16(stored.Name, at));
  return Variable{stored_name, vendor, std::vector<uint8_t>(stored.Data.Bytes, stored.Data.Bytes + stored.Data.Size),
                  stored.Attributes};
}

std::optional<std::vector<uint8_t>> Platform::variable_value(const std::u16string &name, const EFI_GUID &vendor) const {
  std::optional<Variable> variable = find_variable(name.c_str(), vendor);
  if (!variable) return std::nullopt;
  return variable->value;
}

void Platform::check_free(uint64_t address, uint64_t length, const std::string &what) const {
  struct Area {
    uint64_t start;
    uint64_t length;
    std::string what;
  };
  std::vector<Area> taken = {
      {layout_.hob_list, layout_.hob_list_size, "the platform's HOB list"},
      {layout_.memory_bottom, layout_.memory_top - layout_.memory_bottom, "the pages AllocatePages hands out"},
      {layout_.shadow, layout_.shadow_size, "the Foundation's own pages"}};
  for (size_t i = 0; i < placed_.size(); ++i) {
    taken.push_back({placed_[i].first, placed_[i].second, "memory[" + std::to_string(i) + "] of the scenario"});
  }
  for (const auto &[start, flash_length] : flash_) taken.push_back({start, flash_length, "flash mapped already"});
  for (const Area &area : taken) {
    if (length != 0 && area.length != 0 && address < area.start + area.length && area.start < address + length) {
      throw std::runtime_error(what + " (" + hex32(address) + " to " + hex32(address + length - 1) + ") overlaps " +
                               area.what + " (" + hex32(area.start) + " to " + hex32(area.start + area.length - 1) +
                               ")");
    }
  }
}

void Platform::map_flash(uint64_t address, std::span<const uint8_t> bytes) {
  check_free(address, bytes.size(), "the flash");
  memory_.map_read_only(address, bytes);
  flash_.emplace_back(address, bytes.size());
}

uint64_t Platform::foundation_pages(uint64_t length) {
  uint64_t rounded = (length + PhysicalMemory::kPageSize - 1) / PhysicalMemory::kPageSize * PhysicalMemory::kPageSize;
  if (rounded > layout_.shadow + layout_.shadow_size - shadow_next_) {
    throw std::runtime_error("the Foundation's own pages (" + hex(layout_.shadow_size) + " bytes at " +
                             hex32(layout_.shadow) + ") are full");
  }
  uint64_t address = shadow_next_;
  shadow_next_ += rounded;
  memory_.make_accessible(address, rounded);
  return address;
}

void Platform::install_own(EFI_PEI_PPI_DESCRIPTOR &descriptor, bool installed) {
  ppis_.remove(*descriptor.Guid);
  if (installed) ppis_.install(&descriptor);
}

void Platform::set_memory_discovered(bool installed) { install_own(memory_discovered_descriptor_, installed); }
void Platform::set_variable_ppi(bool installed) { install_own(variable_descriptor_, installed); }

void Platform::set_handoff(std::optional<EFI_STATUS> answer) {
  if (answer) handoff_answer_ = *answer;
  install_own(handoff_descriptor_, answer.has_value());
}

void Platform::notify(void *platform, const EFI_PEI_NOTIFY_DESCRIPTOR *notify, VOID *ppi) {
  Platform &self = *static_cast<Platform *>(platform);
  notify->Notify(self.services(), notify, ppi);
}

std::vector<Service> Platform::call_sequence() const {
  std::vector<Service> sequence;
  for (const ServiceCall &call : record().calls) sequence.push_back(call.service);
  return sequence;
}

const RunRecord &Platform::record() const {
  if (view_generation_ != stream_.generation()) {
    StreamRun run = decode_record_stream(stream_.bytes(), StreamEnd::Open);
    view_ = std::move(run.record);
    if (!run.state_written) view_.boot_mode = kept_boot_mode_;
    view_generation_ = stream_.generation();
  }
  return view_;
}

void Platform::clear_records() {
  kept_boot_mode_ = record().boot_mode;
  stream_.clear();
  call_services_.clear();
  pending_outputs_.clear();
}

// What the report needs of memory that may change or vanish once the run is over, and how
// the run ended; the result is the one the stream now says.
RunResult Platform::finish_record(const RunResult &result) {
  RunRecord left = record();
  left.boot_mode = boot_mode_;
  for (CreatedHob &hob : left.created_hobs) {
    if (hob.type != EFI_HOB_TYPE_UEFI_CAPSULE || hob.length < sizeof(CAPSULE_VOLUME_HOB)) continue;
    hob.capsule_base = memory_.read64(hob.address + offsetof(CAPSULE_VOLUME_HOB, BaseAddress));
    hob.capsule_length = memory_.read64(hob.address + offsetof(CAPSULE_VOLUME_HOB, Length));
  }
  left.copied_kinds.clear();
  for (const Copy &copy : left.copies) {
    std::optional<GuidBytes> kind;
    if (memory_.is_accessible(copy.destination, sizeof(GuidBytes))) {
      GuidBytes bytes;
      std::memcpy(bytes.data(), memory_.pointer(static_cast<uint32_t>(copy.destination)), bytes.size());
      kind = bytes;
    }
    left.copied_kinds.push_back(kind);
  }
  stream_.finish(left, result);
  return decode_record_stream(stream_.bytes(), StreamEnd::Open).result;
}

size_t Platform::record(Service service, std::vector<CallValue> arguments) {
  call_services_.push_back(service);
  return stream_.begin_call(service, arguments);
}

EFI_STATUS Platform::finish(size_t call, EFI_STATUS status) {
  auto pending = pending_outputs_.find(call);
  std::vector<CallValue> outputs;
  if (pending != pending_outputs_.end()) {
    outputs = std::move(pending->second);
    pending_outputs_.erase(pending);
  }
  stream_.end_call(static_cast<uint32_t>(call), call_services_[call], outputs, status, false);
  return status;
}

EFI_STATUS Platform::unsupported(Service service, bool returns_status) {
  size_t call = record(service);
  stream_.end_call(static_cast<uint32_t>(call), service, {},
                   returns_status ? std::optional<EFI_STATUS>(EFI_UNSUPPORTED) : std::nullopt, true);
  return EFI_UNSUPPORTED;
}

CallValue Platform::pointer_value(Field field, const void *pointer) const {
  if (pointer == nullptr) return CallValue::null(field);
  if (!memory_.simulates(pointer)) return CallValue::host_pointer(field);
  return CallValue::address(field, *memory_.address_of(pointer));
}

CallValue Platform::guid_value(Field field, const EFI_GUID *guid) const {
  if (guid == nullptr) return CallValue::null(field);
  if (memory_.simulates(guid)) {
    uint64_t address = *memory_.address_of(guid);
    if (!memory_.is_accessible(address, sizeof(EFI_GUID))) return CallValue::unreadable_guid(field, address);
  }
  return CallValue::of_guid(field, *guid);
}

std::optional<EFI_STATUS> Platform::injected(Service service) const {
  auto failure = failures_.find(service);
  if (failure == failures_.end() || !EFI_ERROR(failure->second)) return std::nullopt;
  return failure->second;
}

EFI_STATUS Platform::success_or_warning(Service service) const {
  auto failure = failures_.find(service);
  return failure == failures_.end() ? EFI_SUCCESS : failure->second;
}

}  // namespace capsule_sim
