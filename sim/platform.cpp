// The PEI Foundation stand-in. Each slot of the services table and of the two PPIs routes
// to the one active Platform, which does what a Foundation would and records the call.
#include "sim/platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "capsule_handoff/capsule_handoff.h"
#include "records/hob.h"
#include "sim/fault_trap.h"
#include "sim/names.h"

namespace capsule_sim {
namespace {

Platform *active_platform = nullptr;

constexpr std::pair<Service, std::string_view> kServiceNames[] = {
    {Service::GetBootMode, "GetBootMode"}, {Service::SetBootMode, "SetBootMode"},
    {Service::GetHobList, "GetHobList"},   {Service::CreateHob, "CreateHob"},
    {Service::LocatePpi, "LocatePpi"},     {Service::AllocatePages, "AllocatePages"},
    {Service::CopyMem, "CopyMem"},         {Service::ReportStatusCode, "ReportStatusCode"},
    {Service::GetVariable, "GetVariable"}, {Service::HandleCapsule, "HandleCapsule"},
};

// A body that no Foundation promises: a field the module forgets to write shows.
constexpr uint8_t kUnwrittenHobByte = 0xAF;
constexpr uint32_t kVariableAttributes = 0x7;  // non-volatile, boot and runtime access

std::string show_name(const CHAR16 *name) {
  std::string text = "\"";
  for (; *name != 0; ++name) text += *name < 0x80 ? static_cast<char>(*name) : '?';
  return text + "\"";
}

}  // namespace

std::string_view service_name(Service service) {
  for (const auto &[known, name] : kServiceNames) {
    if (known == service) return name;
  }
  return "?";
}

std::optional<Service> service_from_name(std::string_view name) {
  for (const auto &[service, known] : kServiceNames) {
    if (known == name) return service;
  }
  return std::nullopt;
}

struct ServiceTable {
  static EFI_STATUS EFIAPI LocatePpi(const EFI_PEI_SERVICES **services, const EFI_GUID *guid, UINTN instance,
                                     EFI_PEI_PPI_DESCRIPTOR **descriptor, VOID **ppi) {
    return Platform::from(services, &services).locate_ppi(guid, instance, descriptor, ppi);
  }
  static EFI_STATUS EFIAPI GetBootMode(const EFI_PEI_SERVICES **services, EFI_BOOT_MODE *mode) {
    return Platform::from(services, &services).get_boot_mode(mode);
  }
  static EFI_STATUS EFIAPI SetBootMode(const EFI_PEI_SERVICES **services, EFI_BOOT_MODE mode) {
    return Platform::from(services, &services).set_boot_mode_service(mode);
  }
  static EFI_STATUS EFIAPI GetHobList(const EFI_PEI_SERVICES **services, VOID **list) {
    return Platform::from(services, &services).get_hob_list(list);
  }
  static EFI_STATUS EFIAPI CreateHob(const EFI_PEI_SERVICES **services, UINT16 type, UINT16 length, VOID **hob) {
    return Platform::from(services, &services).create_hob(type, length, hob);
  }
  static EFI_STATUS EFIAPI AllocatePages(const EFI_PEI_SERVICES **services, EFI_MEMORY_TYPE type, UINTN pages,
                                         EFI_PHYSICAL_ADDRESS *memory) {
    return Platform::from(services, &services).allocate_pages(type, pages, memory);
  }
  static VOID EFIAPI CopyMem(VOID *destination, VOID *source, UINTN length) {
    Platform &platform = Platform::active();
    platform.note_stack(&destination);
    platform.copy_mem(destination, source, length);
  }
  static EFI_STATUS EFIAPI ReportStatusCode(const EFI_PEI_SERVICES **services, EFI_STATUS_CODE_TYPE type,
                                            EFI_STATUS_CODE_VALUE value, UINT32 instance, const EFI_GUID *caller,
                                            const EFI_STATUS_CODE_DATA *data) {
    return Platform::from(services, &services).report_status_code(type, value, instance, caller, data);
  }
  static EFI_STATUS EFIAPI GetVariable(const EFI_PEI_SERVICES **services, const CHAR16 *name, const EFI_GUID *vendor,
                                       UINT32 *attributes, UINTN *size, VOID *data) {
    return Platform::from(services, &services).get_variable(name, vendor, attributes, size, data);
  }
  static EFI_STATUS EFIAPI GetNextVariableName(const EFI_PEI_SERVICES **, UINTN *, CHAR16 *, EFI_GUID *) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI HandleCapsule(const EFI_PEI_SERVICES **services, UINT32 capsule_base) {
    return Platform::from(services, &services).handle_capsule(capsule_base);
  }
};

Platform::Platform(const Scenario &scenario, const Layout &layout)
    : layout_(layout), memory_(scenario.guarded), table_{}, services_pointer_(&table_) {
  if (active_platform != nullptr) throw std::logic_error("another Platform is already active");
  table_.Hdr.Signature = PEI_SERVICES_SIGNATURE;
  table_.Hdr.HeaderSize = sizeof(EFI_PEI_SERVICES);
  table_.LocatePpi = ServiceTable::LocatePpi;
  table_.GetBootMode = ServiceTable::GetBootMode;
  table_.SetBootMode = ServiceTable::SetBootMode;
  table_.GetHobList = ServiceTable::GetHobList;
  table_.CreateHob = ServiceTable::CreateHob;
  table_.AllocatePages = ServiceTable::AllocatePages;
  table_.CopyMem = ServiceTable::CopyMem;
  table_.ReportStatusCode = ServiceTable::ReportStatusCode;
  variable_ppi_ = {ServiceTable::GetVariable, ServiceTable::GetNextVariableName};
  handoff_ppi_ = {ServiceTable::HandleCapsule};
  free_memory_top_ = layout_.memory_top;
  active_platform = this;

  // The HOB list: a PHIT HOB, then the end HOB.
  memory_.reserve(layout_.memory_bottom, layout_.memory_top - layout_.memory_bottom);
  memory_.make_accessible(layout_.hob_list, layout_.hob_list_size);
  EFI_HOB_HANDOFF_INFO_TABLE phit = {};
  phit.Header = {EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE), 0};
  phit.Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  phit.EfiMemoryTop = layout_.memory_top;
  phit.EfiMemoryBottom = layout_.memory_bottom;
  phit.EfiFreeMemoryTop = layout_.memory_top;
  memory_.write(layout_.hob_list, std::span(reinterpret_cast<const uint8_t *>(&phit), sizeof phit));
  end_hob_ = layout_.hob_list + sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  write_end_hob();

  boot_mode_ = scenario.boot_mode;
  for (const MemoryRegion &region : scenario.memory) place(region);
  for (const HobEntry &hob : scenario.hobs) insert_hob(hob);
  if (scenario.variable) set_variable(u"CapsuleUpdateData", EFI_CAPSULE_VENDOR_GUID, *scenario.variable);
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

Platform &Platform::from(const EFI_PEI_SERVICES **services, const void *first_argument) {
  Platform &platform = active();
  platform.note_stack(first_argument);
  if (services != platform.services()) {
    std::fputs("capsule_sim: a service was called with a PEI services pointer the Foundation never gave\n", stderr);
    std::abort();
  }
  return platform;
}

void Platform::place(const MemoryRegion &region) {
  std::vector<uint8_t> bytes;
  if (const auto *raw = std::get_if<std::vector<uint8_t>>(&region.content)) {
    bytes = *raw;
  } else if (const auto *descriptors = std::get_if<std::vector<Descriptor>>(&region.content)) {
    bytes = descriptor_bytes(*descriptors);
  } else {
    bytes = capsule_image_bytes(std::get<CapsuleImage>(region.content));
  }
  memory_.write(region.address, bytes);
}

void Platform::write_end_hob() {
  EFI_HOB_GENERIC_HEADER end = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  memory_.write(end_hob_, std::span(reinterpret_cast<const uint8_t *>(&end), sizeof end));
  uint32_t phit = layout_.hob_list;
  memory_.write64(phit + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList), end_hob_);
  memory_.write64(phit + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryBottom),
                  end_hob_ + sizeof(EFI_HOB_GENERIC_HEADER));
}

// Puts a HOB where the end HOB stood and a new end HOB after it; 0 when the list is full.
uint32_t Platform::append_hob(uint16_t type, uint16_t hob_length, uint32_t placed_length) {
  uint64_t limit = static_cast<uint64_t>(layout_.hob_list) + layout_.hob_list_size;
  if (end_hob_ + static_cast<uint64_t>(placed_length) + sizeof(EFI_HOB_GENERIC_HEADER) > limit) return 0;
  uint32_t hob = end_hob_;
  std::vector<uint8_t> bytes(placed_length, 0);
  std::memcpy(bytes.data(), &type, sizeof type);
  std::memcpy(bytes.data() + 2, &hob_length, sizeof hob_length);
  memory_.write(hob, bytes);
  end_hob_ = hob + placed_length;
  write_end_hob();
  return hob;
}

void Platform::insert_hob(const HobEntry &hob) {
  uint32_t address;
  if (hob.type == EFI_HOB_TYPE_UEFI_CAPSULE) {
    address = append_hob(hob.type, sizeof(CAPSULE_VOLUME_HOB), sizeof(CAPSULE_VOLUME_HOB));
    if (address != 0) {
      memory_.write64(address + offsetof(CAPSULE_VOLUME_HOB, BaseAddress), hob.base);
      memory_.write64(address + offsetof(CAPSULE_VOLUME_HOB, Length), hob.length);
    }
  } else {
    if (hob.length > 0xFFFF) throw std::out_of_range("a HOB is at most 0xFFFF bytes long");
    auto length = static_cast<uint16_t>(hob.length);
    address = append_hob(hob.type, length, std::max<uint32_t>(length, sizeof(EFI_HOB_GENERIC_HEADER)));
  }
  if (address == 0) throw std::length_error("the HOB list is full");
}

void Platform::set_variable(std::u16string name, const EFI_GUID &vendor, std::vector<uint8_t> value) {
  for (Variable &variable : variables_) {
    if (variable.name == name && guids_equal(variable.vendor, vendor)) {
      variable.value = std::move(value);
      return;
    }
  }
  variables_.push_back({std::move(name), vendor, std::move(value)});
}

void Platform::install_ppi(const EFI_GUID &guid, void *interface) {
  remove_ppi(guid);
  InstalledPpi installed{guid,
                         {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, nullptr, interface}};
  ppis_.push_back(installed);
  for (InstalledPpi &ppi : ppis_) ppi.descriptor.Guid = &ppi.guid;
}

void Platform::remove_ppi(const EFI_GUID &guid) {
  std::erase_if(ppis_, [&](const InstalledPpi &ppi) { return guids_equal(ppi.guid, guid); });
  for (InstalledPpi &ppi : ppis_) ppi.descriptor.Guid = &ppi.guid;
}

void Platform::set_variable_ppi(bool installed) {
  if (installed) {
    install_ppi(EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID, &variable_ppi_);
  } else {
    remove_ppi(EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID);
  }
}

void Platform::set_handoff(std::optional<EFI_STATUS> answer) {
  if (answer) {
    handoff_answer_ = *answer;
    install_ppi(gPeiCapsuleHandoffPpiGuid, &handoff_ppi_);
  } else {
    remove_ppi(gPeiCapsuleHandoffPpiGuid);
  }
}

RunResult Platform::run(const std::function<EFI_STATUS()> &call) {
  RunResult result;
  result.fault = run_trapping_faults(memory_, [&] { result.status = call(); });
  if (result.fault) result.status.reset();
  return result;
}

#if defined(__i386__)
// Calls the entry point as a PEI Foundation does, keeping where its arguments lie: the
// stack pointer at the call. The registers hold what the pushes must not disturb.
EFI_STATUS call_entry_keeping_stack_top(EFI_PEIM_ENTRY_POINT2 entry, const EFI_PEI_SERVICES **services,
                                        uintptr_t *top) {
  EFI_STATUS status;
  asm volatile(
      "pushl %[services]\n\t"
      "pushl $0\n\t"
      "movl %%esp, (%[top])\n\t"
      "call *%[entry]\n\t"
      "addl $8, %%esp"
      : "=a"(status)
      : [entry] "b"(entry), [services] "D"(services), [top] "S"(top)
      : "ecx", "edx", "memory", "cc");
  return status;
}
#endif

RunResult Platform::run_entry(EFI_PEIM_ENTRY_POINT2 entry) {
  if (entry == nullptr) entry = CapsuleHandoffPeimEntry;
#if defined(__i386__)
  // In a 32-bit process the arguments of every call lie on the stack, so each service call
  // shows how deep the module's stack is at that moment.
  deepest_stack_ = 0;
  RunResult result = run([this, entry] { return call_entry_keeping_stack_top(entry, services(), &entry_stack_top_); });
  entry_stack_top_ = 0;
  if (deepest_stack_ != 0) result.stack_bytes = deepest_stack_;
  return result;
#else
  return run([this, entry] { return entry(nullptr, services()); });
#endif
}

void Platform::note_stack(const void *first_argument) {
  auto argument = reinterpret_cast<uintptr_t>(first_argument);
  if (entry_stack_top_ == 0 || argument > entry_stack_top_) return;
  deepest_stack_ = std::max<uint64_t>(deepest_stack_, entry_stack_top_ - argument);
}

RunResult Platform::check_block_list(uint32_t block_list) {
  return run([this, block_list] { return CheckCapsuleBlockList(services(), block_list); });
}

std::vector<Service> Platform::call_sequence() const {
  std::vector<Service> sequence;
  for (const ServiceCall &call : calls_) sequence.push_back(call.service);
  return sequence;
}

std::optional<uint64_t> Platform::first_capsule_hob_base() const {
  uint64_t hob = layout_.hob_list;
  for (;;) {
    uint16_t type = memory_.read16(hob);
    uint16_t length = memory_.read16(hob + offsetof(EFI_HOB_GENERIC_HEADER, HobLength));
    if (type == EFI_HOB_TYPE_END_OF_HOB_LIST || length < sizeof(EFI_HOB_GENERIC_HEADER)) return std::nullopt;
    if (type == EFI_HOB_TYPE_UEFI_CAPSULE) return memory_.read64(hob + offsetof(CAPSULE_VOLUME_HOB, BaseAddress));
    hob += length;
  }
}

void Platform::clear_records() {
  calls_.clear();
  status_codes_.clear();
  allocations_.clear();
  copies_.clear();
  created_hobs_.clear();
  handoffs_.clear();
}

std::pair<uint64_t, uint64_t> Platform::capsule_hob_fields(uint32_t address) const {
  return {memory_.read64(address + offsetof(CAPSULE_VOLUME_HOB, BaseAddress)),
          memory_.read64(address + offsetof(CAPSULE_VOLUME_HOB, Length))};
}

size_t Platform::record(Service service, NamedValues arguments) {
  calls_.push_back({service, std::move(arguments), {}, std::nullopt});
  return calls_.size() - 1;
}

EFI_STATUS Platform::finish(size_t call, EFI_STATUS status) {
  calls_[call].status = status;
  return status;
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

std::string Platform::show_address(const void *pointer) const {
  if (pointer == nullptr) return "NULL";
  if (memory_.simulates(pointer)) return hex32(*memory_.address_of(pointer));
  return "(module data)";
}

std::string Platform::show_guid(const EFI_GUID *guid) const {
  if (guid == nullptr) return "NULL";
  if (auto address = memory_.address_of(guid);
      memory_.simulates(guid) && !memory_.is_accessible(*address, sizeof(EFI_GUID))) {
    return hex32(*address) + " (unreadable)";
  }
  return guid_display(*guid);
}

EFI_STATUS Platform::get_boot_mode(EFI_BOOT_MODE *mode) {
  size_t call = record(Service::GetBootMode, {});
  if (auto failure = injected(Service::GetBootMode)) return finish(call, *failure);
  if (mode == nullptr) return finish(call, EFI_INVALID_PARAMETER);
  *mode = boot_mode_;
  calls_[call].outputs.push_back({"BootMode", hex(boot_mode_)});
  return finish(call, success_or_warning(Service::GetBootMode));
}

EFI_STATUS Platform::set_boot_mode_service(EFI_BOOT_MODE mode) {
  size_t call = record(Service::SetBootMode, {{"BootMode", hex(mode)}});
  if (auto failure = injected(Service::SetBootMode)) return finish(call, *failure);
  boot_mode_ = mode;
  memory_.write(layout_.hob_list + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, BootMode),
                std::span(reinterpret_cast<const uint8_t *>(&mode), sizeof mode));
  return finish(call, success_or_warning(Service::SetBootMode));
}

EFI_STATUS Platform::get_hob_list(VOID **list) {
  size_t call = record(Service::GetHobList, {});
  if (auto failure = injected(Service::GetHobList)) return finish(call, *failure);
  if (list == nullptr) return finish(call, EFI_INVALID_PARAMETER);
  *list = memory_.pointer(layout_.hob_list);
  calls_[call].outputs.push_back({"HobList", hex32(layout_.hob_list)});
  return finish(call, success_or_warning(Service::GetHobList));
}

EFI_STATUS Platform::create_hob(UINT16 type, UINT16 length, VOID **hob) {
  size_t call = record(Service::CreateHob, {{"Type", hex(type)}, {"Length", hex(length)}});
  if (auto failure = injected(Service::CreateHob)) return finish(call, *failure);
  if (hob == nullptr || length < sizeof(EFI_HOB_GENERIC_HEADER)) return finish(call, EFI_INVALID_PARAMETER);
  // As a PEI Foundation does, the length is rounded up to a multiple of 8.
  auto rounded = static_cast<uint32_t>((length + 7u) & ~7u);
  if (rounded > 0xFFFF) return finish(call, EFI_OUT_OF_RESOURCES);
  uint32_t address = append_hob(type, static_cast<uint16_t>(rounded), rounded);
  if (address == 0) return finish(call, EFI_OUT_OF_RESOURCES);
  std::memset(memory_.pointer(address) + sizeof(EFI_HOB_GENERIC_HEADER), kUnwrittenHobByte,
              rounded - sizeof(EFI_HOB_GENERIC_HEADER));
  *hob = memory_.pointer(address);
  created_hobs_.push_back({address, type, static_cast<uint16_t>(rounded)});
  calls_[call].outputs.push_back({"Hob", hex32(address)});
  return finish(call, success_or_warning(Service::CreateHob));
}

EFI_STATUS Platform::locate_ppi(const EFI_GUID *guid, UINTN instance, EFI_PEI_PPI_DESCRIPTOR **descriptor, VOID **ppi) {
  size_t call = record(Service::LocatePpi, {{"Guid", show_guid(guid)}, {"Instance", std::to_string(instance)}});
  if (auto failure = injected(Service::LocatePpi)) return finish(call, *failure);
  if (guid == nullptr || ppi == nullptr) return finish(call, EFI_INVALID_PARAMETER);
  UINTN seen = 0;
  for (InstalledPpi &installed : ppis_) {
    if (!guids_equal(installed.guid, *guid) || seen++ != instance) continue;
    *ppi = installed.descriptor.Ppi;
    if (descriptor != nullptr) *descriptor = &installed.descriptor;
    return finish(call, success_or_warning(Service::LocatePpi));
  }
  return finish(call, EFI_NOT_FOUND);
}

EFI_STATUS Platform::allocate_pages(EFI_MEMORY_TYPE type, UINTN pages, EFI_PHYSICAL_ADDRESS *memory) {
  size_t call = record(Service::AllocatePages, {{"MemoryType", std::to_string(type)}, {"Pages", hex(pages)}});
  if (auto failure = injected(Service::AllocatePages)) return finish(call, *failure);
  if (memory == nullptr || pages == 0) return finish(call, EFI_INVALID_PARAMETER);
  if (pages > (free_memory_top_ - layout_.memory_bottom) / PhysicalMemory::kPageSize) {
    return finish(call, EFI_OUT_OF_RESOURCES);
  }
  free_memory_top_ -= static_cast<uint64_t>(pages) * PhysicalMemory::kPageSize;
  memory_.make_accessible(free_memory_top_, static_cast<uint64_t>(pages) * PhysicalMemory::kPageSize);
  memory_.write64(layout_.hob_list + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryTop), free_memory_top_);
  *memory = free_memory_top_;
  allocations_.push_back({static_cast<uint32_t>(type), pages, free_memory_top_});
  calls_[call].outputs.push_back({"Memory", hex32(free_memory_top_)});
  return finish(call, success_or_warning(Service::AllocatePages));
}

void Platform::copy_mem(VOID *destination, VOID *source, UINTN length) {
  record(Service::CopyMem,
         {{"Destination", show_address(destination)}, {"Source", show_address(source)}, {"Length", hex(length)}});
  copies_.push_back({memory_.address_of(destination).value_or(0), memory_.address_of(source).value_or(0), length});
  // Overlapping ranges are copied as if through a buffer.
  std::memmove(destination, source, length);
}

EFI_STATUS Platform::report_status_code(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                        const EFI_GUID *caller, const EFI_STATUS_CODE_DATA *data) {
  size_t call = record(Service::ReportStatusCode, {{"Type", hex32(type)},
                                                   {"Value", hex32(value)},
                                                   {"Instance", std::to_string(instance)},
                                                   {"CallerId", show_guid(caller)},
                                                   {"Data", data == nullptr ? "NULL" : show_address(data)}});
  // What the module reported counts, whether or not the Foundation could deliver it.
  StatusCodeReport report{type, value, instance, std::nullopt, data != nullptr};
  if (caller != nullptr) report.caller = *caller;
  status_codes_.push_back(report);
  if (auto failure = injected(Service::ReportStatusCode)) return finish(call, *failure);
  return finish(call, success_or_warning(Service::ReportStatusCode));
}

EFI_STATUS Platform::get_variable(const CHAR16 *name, const EFI_GUID *vendor, UINT32 *attributes, UINTN *size,
                                  VOID *data) {
  size_t call = record(Service::GetVariable, {{"VariableName", name == nullptr ? "NULL" : show_name(name)},
                                              {"VendorGuid", show_guid(vendor)},
                                              {"DataSize", size == nullptr ? "NULL" : hex(*size)}});
  if (auto failure = injected(Service::GetVariable)) return finish(call, *failure);
  if (name == nullptr || vendor == nullptr || size == nullptr) return finish(call, EFI_INVALID_PARAMETER);
  for (const Variable &variable : variables_) {
    if (variable.name != name || !guids_equal(variable.vendor, *vendor)) continue;
    if (variable.value.size() > *size) {
      *size = variable.value.size();
      calls_[call].outputs.push_back({"DataSize", hex(*size)});
      return finish(call, EFI_BUFFER_TOO_SMALL);
    }
    if (data == nullptr && !variable.value.empty()) return finish(call, EFI_INVALID_PARAMETER);
    if (!variable.value.empty()) std::memcpy(data, variable.value.data(), variable.value.size());
    *size = variable.value.size();
    if (attributes != nullptr) *attributes = kVariableAttributes;
    calls_[call].outputs.push_back({"DataSize", hex(*size)});
    return finish(call, success_or_warning(Service::GetVariable));
  }
  return finish(call, EFI_NOT_FOUND);
}

EFI_STATUS Platform::handle_capsule(UINT32 capsule_base) {
  size_t call = record(Service::HandleCapsule, {{"CapsuleBase", hex32(capsule_base)}});
  Handoff handoff{capsule_base, std::nullopt};
  if (memory_.is_accessible(capsule_base, 16)) {
    std::array<uint8_t, 16> bytes;
    std::memcpy(bytes.data(), memory_.pointer(capsule_base), bytes.size());
    handoff.first_bytes = bytes;
  }
  handoffs_.push_back(handoff);
  return finish(call, handoff_answer_);
}

}  // namespace capsule_sim
