// The host's port of the PEI Foundation: setting up a boot, the port's functions over
// simulated physical memory and its fault trap, and the typed view of the event stream.
#include "sim/platform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "foundation/call_entry.h"
#include "records/hob.h"
#include "sim/fault_trap.h"
#include "sim/flash_contents.h"
#include "sim/guid_and_hex.h"

namespace capsule_sim {
namespace {

// Set by the constructor and cleared by the destructor, so at most one Platform exists at a time
// in the whole process. This is how PeiFoundationOfRun, which gets no context argument, finds its
// Foundation record; the port functions get the Platform through their context instead.
Platform *active_platform = nullptr;

// The Foundation's record the last platform of this thread left. It is large, and a boot
// after the first takes it up instead of allocating its own; the Foundation sets every field
// it reads when it starts.
thread_local std::unique_ptr<PEI_FOUNDATION> spare_foundation;

std::unique_ptr<PEI_FOUNDATION> take_foundation() {
  if (spare_foundation) return std::move(spare_foundation);
  // Left uninitialised, as make_unique_for_overwrite would leave it (which libc++ 14 lacks).
  return std::unique_ptr<PEI_FOUNDATION>(new PEI_FOUNDATION);
}

// What a variable the scenario gives is read with: non-volatile, boot and runtime access.
constexpr uint32_t kGivenVariableAttributes = 0x7;

// The descriptor keeps the address of guid, not a copy, so guid must live as long as the
// descriptor does. The terminate flag makes it a complete list of one entry.
EFI_PEI_PPI_DESCRIPTOR own_descriptor(const EFI_GUID &guid, void *interface) {
  return {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &guid, interface};
}

Platform &platform_of(VOID *context) { return *static_cast<Platform *>(context); }

// The Foundation's own functions, as it lists them, sorted and without repeats.
std::vector<uint64_t> foundation_functions(const PEI_FOUNDATION_INTERFACES &own) {
  std::vector<uint64_t> functions;
  PeiFoundationPublishEntries(
      &own,
      [](VOID *context, UINTN function) {
        if (function != 0) static_cast<std::vector<uint64_t> *>(context)->push_back(function);
      },
      &functions);
  std::sort(functions.begin(), functions.end());
  functions.erase(std::unique(functions.begin(), functions.end()), functions.end());
  return functions;
}

}  // namespace

Platform::Platform(const Layout &layout, bool guarded, EFI_BOOT_MODE boot_mode)
    : layout_(layout), memory_(guarded), foundation_(take_foundation()) {
  if (active_platform != nullptr) throw std::logic_error("another Platform is already active");
  active_platform = this;
  memory_.reserve(layout_.memory_bottom, layout_.memory_top - layout_.memory_bottom);
  memory_.reserve(layout_.shadow, layout_.shadow_size);
  memory_.make_accessible(layout_.hob_list, layout_.hob_list_size);
  memory_.make_accessible(layout_.interfaces(), PhysicalMemory::kPageSize);
  shadow_next_ = layout_.shadow;
  interfaces_ = reinterpret_cast<PlatformInterfaces *>(memory_.pointer(layout_.interfaces()));
  *interfaces_ = {};
  PEI_FOUNDATION_PORT port = {this,         address_to_pointer, pointer_to_address, readable,
                              give_pages,   copy_memory,        fill_memory,        write_event,
                              call_entry_port, call_notify,     abandon,            guard};
  PEI_FOUNDATION_LAYOUT where = {layout_.hob_list, layout_.hob_list_size, layout_.memory_bottom, layout_.memory_top};
  PeiFoundationStart(foundation_.get(), &port, &where, &interfaces_->foundation, &interfaces_->services_pointer,
                     boot_mode);
  interfaces_->memory_discovered_guid = EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID;
  interfaces_->variable_guid = EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID;
  interfaces_->memory_discovered = own_descriptor(interfaces_->memory_discovered_guid, nullptr);
  interfaces_->variable = own_descriptor(interfaces_->variable_guid, &interfaces_->foundation.VariablePpi);
  interfaces_->variable2_guid = EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID;
  interfaces_->variable2 = own_descriptor(interfaces_->variable2_guid, &interfaces_->foundation.Variable2Ppi);
  set_memory_discovered(true);
  set_variable_ppi(true);
  publish_interfaces();
}

// Every function of the table and of the Foundation's own PPIs. They are the Foundation's
// own functions, the same for every platform of the process, so the first platform lists
// them, sorted and without repeats, for all; publish adds the rest to each platform's own list.
void Platform::publish_interfaces() {
  static const std::vector<uint64_t> functions = foundation_functions(interfaces_->foundation);
  foundation_functions_ = &functions;
}

// Empty slots are skipped, so address 0 never counts as published, and a function that fills
// several slots is listed once.
void Platform::publish(const void *function) {
  auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(function));
  if (address != 0 && !published(address)) published_.push_back(address);
}

bool Platform::published(uint64_t address) const {
  return std::binary_search(foundation_functions_->begin(), foundation_functions_->end(), address) ||
         std::find(published_.begin(), published_.end(), address) != published_.end();
}

void Platform::open_confined_pages() {
  memory_.make_accessible(layout_.stack_bottom(), layout_.stack_top() - layout_.stack_bottom());
  // int 0x80, then int3: the parent finds its child stopped again once the call is made.
  const uint8_t stub[] = {0xCD, 0x80, 0xCC};
  memory_.map_read_only(layout_.stub(), stub);
}

// The runner is borrowed and must outlive its use here. Passing null ends the confinement and
// drops the code ranges too, whatever was given in code, so in_peim_code then refuses every
// pointer.
void Platform::confine(PeimRunner *runner, std::vector<std::pair<uint64_t, uint64_t>> code) {
  runner_ = runner;
  peim_code_ = runner == nullptr ? std::vector<std::pair<uint64_t, uint64_t>>{} : std::move(code);
}

bool Platform::in_peim_code(const void *pointer, uint64_t length) const {
  auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer));
  for (const auto &[start, size] : peim_code_) {
    // Written with subtractions so that no sum can wrap. For a range at 0x1000 of 0x100 bytes,
    // address 0x10F0 is at offset 0xF0, which leaves 0x10 bytes: a length of 0x10 fits and 0x11
    // does not. The bytes must lie within a single range; two adjoining ranges are not joined.
    if (address >= start && address - start <= size && length <= size - (address - start)) return true;
  }
  return false;
}

Platform::~Platform() {
  active_platform = nullptr;
  // The record is handed on rather than freed, so the next Platform of this thread can take it up.
  spare_foundation = std::move(foundation_);
}

Platform &Platform::active() {
  if (active_platform == nullptr) {
    std::fputs("capsule_sim: a service was called with no Platform active\n", stderr);
    std::abort();
  }
  return *active_platform;
}

// Hands out zeroed bytes from the rest of the interfaces page, front to back. Nothing is given
// back singly; the bytes last as long as the page.
void *Platform::interface_bytes(size_t size) {
  // Rounds up to a multiple of 8: with 13 bytes used, (13 + 7) / 8 * 8 gives 16.
  size_t start = (interface_bytes_used_ + 7) / 8 * 8;
  // The size is tested first so that the subtraction after it cannot wrap below zero.
  if (size > PhysicalMemory::kPageSize || start > PhysicalMemory::kPageSize - size) {
    throw std::length_error("the page a PEIM reads the platform from is full");
  }
  interface_bytes_used_ = start + size;
  uint8_t *bytes = reinterpret_cast<uint8_t *>(interfaces_) + start;
  std::memset(bytes, 0, size);
  return bytes;
}

void Platform::place(uint64_t address, std::span<const uint8_t> bytes) {
  memory_.write(address, bytes);
  // Noted only once the write has succeeded. The order of these entries matters, since check_free
  // names an area by its index here.
  placed_.emplace_back(address, bytes.size());
}

void Platform::insert_hob(const HobEntry &hob) {
  // A HOB header holds its length in 16 bits. A capsule HOB is exempt because its length is that
  // of the capsule it points to, not of the HOB itself.
  if (hob.type != EFI_HOB_TYPE_UEFI_CAPSULE && hob.length > 0xFFFF) {
    throw std::out_of_range("a HOB is at most 0xFFFF bytes long");
  }
  if (!PeiFoundationInsertHob(foundation_.get(), hob.type, hob.base, hob.length)) {
    throw std::length_error("the HOB list is full");
  }
}

// A second call with the same name and vendor replaces the value and keeps the variable's
// attributes, so no pair is held twice.
void Platform::set_variable(std::u16string name, const EFI_GUID &vendor, std::vector<uint8_t> value) {
  Variable *variable = nullptr;
  for (Variable &given : variables_) {
    if (given.name == name && guids_equal(given.vendor, vendor)) variable = &given;
  }
  if (variable == nullptr) {
    variable = &variables_.emplace_back(Variable{std::move(name), vendor, {}, kGivenVariableAttributes});
  }
  variable->value = std::move(value);
  // The pointers passed on lead into the entry in variables_, not into this function's parameters,
  // which have been moved from and are gone on return.
  PEI_FOUNDATION_VARIABLE given = {variable->name.c_str(), vendor, variable->attributes, variable->value.data(),
                                   static_cast<UINT32>(variable->value.size())};
  if (!PeiFoundationGiveVariable(foundation_.get(), &given)) throw std::length_error("too many variables given");
}

void Platform::set_variable_store(std::vector<uint8_t> image) {
  FlashContents contents = read_flash_contents(image);
  const StoreInfo *found = nullptr;
  // The first volume with a store is the fallback; a store found for the image as a whole takes
  // precedence over it. If there is neither, the throw comes before the current store is touched.
  for (const VolumeInfo &volume : contents.volumes) {
    if (found == nullptr && volume.store) found = &*volume.store;
  }
  if (contents.store) found = &*contents.store;
  if (found == nullptr) throw FlashInputError(0, "holds no variable store: no NV-data volume");
  // found stays good after this move because it points into contents and holds offsets. The span
  // and the store record must be made from store_image_ afterwards, since image no longer holds
  // the bytes.
  store_image_ = std::move(image);
  store_ = std::span<const uint8_t>(store_image_).subspan(found->offset, found->size);
  VARIABLE_STORE store = {{store_image_.data() + found->offset, found->size, found->offset}};
  // Forgetting first makes the new image replace the earlier store instead of adding a second one.
  PeiFoundationForgetStores(foundation_.get());
  PeiFoundationAddStore(foundation_.get(), &store);
}

std::optional<std::vector<uint8_t>> Platform::variable_value(const std::u16string &name, const EFI_GUID &vendor) const {
  PEI_FOUNDATION_VARIABLE found;
  if (!PeiFoundationFindVariable(foundation_.get(), name.c_str(), &vendor, &found)) return std::nullopt;
  // The bytes are copied, so the result does not depend on later changes to the variable or the
  // store.
  return std::vector<uint8_t>(found.Data, found.Data + found.DataSize);
}

void Platform::fail(Service service, EFI_STATUS status) {
  if (!PeiFoundationFail(foundation_.get(), service, status)) throw std::length_error("too many failing services");
}

void Platform::check_free(uint64_t address, uint64_t length, const std::string &what) const {
  if (auto taken = overlap(address, length)) {
    throw std::runtime_error(what + " (" + hex32(address) + " to " + hex32(address + length - 1) + ") overlaps " + *taken);
  }
}

bool Platform::is_free(uint64_t address, uint64_t length) const { return !overlap(address, length); }

std::optional<std::string> Platform::overlap(uint64_t address, uint64_t length) const {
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
      return area.what + " (" + hex32(area.start) + " to " + hex32(area.start + area.length - 1) + ")";
    }
  }
  return std::nullopt;
}

void Platform::map_flash(uint64_t address, std::span<const uint8_t> bytes) {
  check_free(address, bytes.size(), "the flash");
  memory_.map_read_only(address, bytes);
  // Listed only after the mapping has succeeded, so that later flash is checked against what is
  // really there.
  flash_.emplace_back(address, bytes.size());
}

// Hands out whole pages from the shadow range in rising order and never takes one back. A length
// of 0x1001 is rounded to 0x2000; a length of 0 opens nothing and returns the next free address.
uint64_t Platform::foundation_pages(uint64_t length) {
  uint64_t rounded = (length + PhysicalMemory::kPageSize - 1) / PhysicalMemory::kPageSize * PhysicalMemory::kPageSize;
  // The last own_top_size bytes of the range are kept out of reach. Since shadow_next_ moves only
  // after this test, it never passes that limit and the subtraction cannot go negative.
  if (rounded > layout_.shadow + layout_.shadow_size - layout_.own_top_size - shadow_next_) {
    throw std::runtime_error("the Foundation's own pages (" + hex(layout_.shadow_size) + " bytes at " +
                             hex32(layout_.shadow) + ") are full");
  }
  uint64_t address = shadow_next_;
  shadow_next_ += rounded;
  memory_.make_accessible(address, rounded);
  return address;
}

// Removing by GUID first makes this safe to repeat: installing twice leaves one copy, and
// installed == false is simply the removal.
void Platform::install_own(EFI_PEI_PPI_DESCRIPTOR &descriptor, bool installed) {
  PeiFoundationRemovePpi(foundation_.get(), descriptor.Guid);
  if (installed) PeiFoundationInstallPpi(foundation_.get(), &descriptor);
}

void Platform::set_memory_discovered(bool installed) { install_own(interfaces_->memory_discovered, installed); }
void Platform::set_variable_ppi(bool installed) { install_own(interfaces_->variable, installed); }
void Platform::set_variable2_ppi(bool installed) { install_own(interfaces_->variable2, installed); }

std::vector<Callee> Platform::call_sequence() const {
  std::vector<Callee> sequence;
  for (const ServiceCall &call : record().calls) {
    if (call.ppi) {
      sequence.emplace_back(*call.ppi);
    } else {
      sequence.emplace_back(call.service);
    }
  }
  return sequence;
}

const RunTrace &Platform::record() const { return view().record; }

// The typed view of the stream as it stands; the result of the last run ended in it.
const StreamRun &Platform::view() const {
  // The error stays set, so each later read through view() or record() throws it again instead of
  // returning a half-read view.
  if (view_error_) throw *view_error_;
  return view_.run();
}

// The records that follow begin a view of their own; the boot mode stands until a run's
// state says otherwise.
void Platform::clear_events() {
  EFI_BOOT_MODE kept = record().boot_mode;
  stream_.clear();
  view_ = {};
  view_.run().record.boot_mode = kept;
  PeiFoundationForgetEvents(foundation_.get());
}

RunResult Platform::run(const std::function<EFI_STATUS()> &call) {
  PeiFoundationBeginRun(foundation_.get());
  std::optional<EFI_STATUS> status;
  PEI_FOUNDATION_RUN_END end = {PEI_FOUNDATION_END_RETURNED, 0, 0, 0, FALSE, FOUNDATION_BOUND_NONE, 0};
  if (auto fault = run_trapping_faults(memory_, [&] { status = call(); })) {
    end = {PEI_FOUNDATION_END_FAULTED, 0,           fault->address, fault->instruction,
           fault->has_instruction ? TRUE : FALSE, fault->bound, fault->limit};
    if (fault->stopped) end = {PEI_FOUNDATION_END_STOPPED, 0, 0, 0, FALSE, FOUNDATION_BOUND_NONE, 0};
  } else {
    end.Status = *status;
  }
  PeiFoundationEndRun(foundation_.get(), &end);
  // The result, like every other record, is what the stream says.
  return view().result;
}

RunResult Platform::run_entry(EFI_PEIM_ENTRY_POINT2 entry, EFI_PEI_FILE_HANDLE file) {
  // One pointer captured, so that the std::function holds it in place without allocating.
  struct Call {
    Platform *platform;
    EFI_PEIM_ENTRY_POINT2 entry;
    EFI_PEI_FILE_HANDLE file;
  } call = {this, entry, file};
  // The lambda refers to a local, which is sound because run() makes the call before it returns
  // and keeps no copy of it.
  return run([&call] { return call.platform->call_entry(call.entry, call.file); });
}

// In a 32-bit process the arguments of every call lie on the stack, so each service call
// shows how deep the PEIM's stack is at that moment.
EFI_STATUS Platform::call_entry(EFI_PEIM_ENTRY_POINT2 entry, EFI_PEI_FILE_HANDLE file) {
  // A confined PEIM is entered through its runner, which takes the entry as a 32-bit address.
  // Otherwise the entry runs in this process: on IA32 through a helper that is given
  // EntryStackTop, elsewhere as a plain call that leaves that field alone.
  if (runner_ != nullptr) {
    return runner_->call_entry(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(entry)), file, services(),
                               &foundation_->EntryStackTop);
  }
#if defined(__i386__)
  return PeiFoundationCallIa32Entry(reinterpret_cast<UINT32>(entry), file, services(), &foundation_->EntryStackTop);
#else
  return entry(file, services());
#endif
}

// Conversion does not test whether the page is open; readable and guard are the functions that do.
VOID *Platform::address_to_pointer(VOID *context, UINT64 address) {
  return platform_of(context).memory_.pointer(static_cast<uint32_t>(address));
}

// A confined PEIM's pointers are all addresses, but for its own code's, which it holds as a
// built-in module holds its constants.
BOOLEAN Platform::pointer_to_address(VOID *context, const VOID *pointer, UINT64 *address) {
  const Platform &platform = platform_of(context);
  const PhysicalMemory &memory = platform.memory_;
  // This test has to come first: when confined, the next one lets every pointer through, and a
  // pointer to the PEIM's own code would be given out as an address. When FALSE is returned,
  // *address is left unwritten.
  if (platform.confined() && platform.in_peim_code(pointer, 1)) return FALSE;
  if (!memory.simulates(pointer) && !platform.confined()) return FALSE;
  *address = memory.address_of(pointer).value_or(0);
  return TRUE;
}

BOOLEAN Platform::readable(VOID *context, UINT64 address, UINT64 length) {
  const Platform &platform = platform_of(context);
  if (platform.memory_.is_accessible(address, length)) return TRUE;
  // The comparison keeps a 32-bit host from cutting the address short: 0x100001000 would turn into
  // 0x1000 and could then match a code range it does not lie in.
  return address <= UINTPTR_MAX && platform.in_peim_code(reinterpret_cast<const void *>(address), length) ? TRUE
                                                                                                        : FALSE;
}

BOOLEAN Platform::give_pages(VOID *context, UINT64 address, UINT64 pages) {
  // The Foundation counts in pages and the memory in bytes. A failure to open them leaves as an
  // exception, so TRUE is the only value returned.
  platform_of(context).memory_.make_accessible(address, pages * PhysicalMemory::kPageSize);
  return TRUE;
}

VOID Platform::copy_memory(VOID *, VOID *destination, const VOID *source, UINTN length) {
  // memmove, so that source and destination may overlap.
  std::memmove(destination, source, length);
}

VOID Platform::fill_memory(VOID *, VOID *buffer, UINTN length, UINT8 value) { std::memset(buffer, value, length); }

// Each record is read into the view as it is written, so that the view never walks the
// stream again. A record that does not read is kept as the view's error, to be thrown
// outside the Foundation's code.
VOID Platform::write_event(VOID *context, UINT16 type, const VOID *body, UINT16 length) {
  Platform &platform = platform_of(context);
  size_t offset = platform.stream_.bytes().size();
  platform.stream_.record(type, body, length);
  if (platform.view_error_) return;
  try {
    platform.view_.take(type, {static_cast<const uint8_t *>(body), length}, offset);
  } catch (const StreamError &error) {
    platform.view_error_ = error;
  }
}

// The services pointer and stack-top arguments go unused, because call_entry supplies this
// Platform's own.
EFI_STATUS Platform::call_entry_port(VOID *context, UINT64 entry, EFI_PEI_FILE_HANDLE file,
                                     const EFI_PEI_SERVICES **, UINTN *) {
  auto function = reinterpret_cast<EFI_PEIM_ENTRY_POINT2>(static_cast<uintptr_t>(entry));
  return platform_of(context).call_entry(function, file);
}

EFI_STATUS Platform::call_notify(VOID *context, EFI_PEIM_NOTIFY_ENTRY_POINT notify, const EFI_PEI_SERVICES **services,
                                 const EFI_PEI_NOTIFY_DESCRIPTOR *descriptor, VOID *ppi) {
  Platform &platform = platform_of(context);
  if (platform.runner_ != nullptr) {
    return platform.runner_->call_notify(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(notify)), services,
                                         descriptor, ppi);
  }
  return notify(services, descriptor, ppi);
}

// Checks a range before it is used on the PEIM's behalf and ends the call with a fault if the
// access is not allowed. No instruction is known at this point, so the fault carries 0 and false
// for it.
VOID Platform::guard(VOID *context, const VOID *pointer, UINTN length, BOOLEAN write) {
  const Platform &platform = platform_of(context);
  // Only a range wholly inside the PEIM's code is settled here, where reads pass and writes fault.
  // One that reaches past the code goes on to the page check below.
  if (platform.confined() && platform.in_peim_code(pointer, length)) {
    if (write) end_call_with_fault({reinterpret_cast<uintptr_t>(pointer), 0, false});
    return;
  }
  if (auto denied = platform.memory_.first_denied(pointer, length, write != FALSE, platform.confined())) {
    end_call_with_fault({*denied, 0, false});
  }
}

// A confined PEIM's call with a services pointer the Foundation never gave (from its stack's
// top bytes, say) is its fault at the function it called, as the emulated PC reports it; only a
// built-in PEIM's, the simulator's own code, is a failure of the simulator.
VOID Platform::abandon(VOID *context) {
  const Platform &platform = platform_of(context);
  if (platform.runner_ != nullptr) {
    if (uint32_t function = platform.runner_->service_called()) end_call_with_fault({function, function, true});
  }
  std::fputs("capsule_sim: a service was called with a PEI services pointer the Foundation never gave\n", stderr);
  std::abort();
}

}  // namespace capsule_sim

// The record belongs to the active Platform and must not be kept beyond it, since the thread's
// next Platform may start the same record anew. With no Platform active, this aborts.
extern "C" PEI_FOUNDATION *PeiFoundationOfRun() { return capsule_sim::Platform::active().foundation_.get(); }
