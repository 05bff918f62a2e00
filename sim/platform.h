// The host's port of the PEI Foundation (foundation/): the Foundation after permanent memory
// is installed, over simulated physical memory and its fault trap, its records written into
// one event stream that the one decoder reads back. It sets up a boot (memory, HOBs, the
// PPIs the platform itself installs, variables and a flash variable store, failing
// services), runs whatever entry point it is given, once or many times, and keeps the typed
// view of what was asked of it. It knows no PEIM, file or variable by name: what a scenario's
// application needs beyond this (its variable, its stand-in PPIs) the scenario layer in tools/
// gives through set_variable and foundation().
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "flash/variable_store_reader.h"
#include "foundation/foundation.h"
#include "pei/foundation_services.h"
#include "pei/read_only_variable_ppi.h"
#include "sim/physical_memory.h"
#include "sim/event_codec.h"
#include "sim/run_trace.h"

namespace capsule_sim {

// A HOB placed after the PHIT HOB. Type 0x0008 is a CAPSULE_VOLUME_HOB over `length`
// bytes at `base`; any other type is a HOB of HobLength `length` with a zero body. A
// length below 8 is written as given, and the next HOB follows the 8-byte header.
struct HobEntry {
  uint16_t type = 0;
  uint64_t base = 0;
  uint64_t length = 0;
};

// Where the platform keeps what it owns, away from where scenarios usually place capsules.
struct Layout {
  uint32_t hob_list = 0x0FF00000;
  uint32_t hob_list_size = 0x10000;
  uint32_t memory_bottom = 0x10000000;  // permanent memory that AllocatePages hands out, top down
  uint32_t memory_top = 0x20000000;
  // The Foundation's own pages, where it copies a PEIM it shadows: below what the emulated-PC
  // harness keeps for itself (0x0FC00000 up).
  uint32_t shadow = 0x0FB00000;
  uint32_t shadow_size = 0x00100000;
  // The top of those pages holds what a PEIM reads of the Foundation (its top page) and, for a
  // confined run, the parent's system-call stub and the PEIM's stack above an unmapped guard
  // page; no PEIM is shadowed there.
  uint32_t own_top_size = 0x13000;
  uint32_t interfaces() const { return shadow + shadow_size - 0x1000; }
  uint32_t stub() const { return shadow + shadow_size - 0x2000; }
  uint32_t stack_bottom() const { return shadow + shadow_size - own_top_size + 0x1000; }
  uint32_t stack_top() const { return stub(); }
};

// What a PEIM reads of the platform: the services pointer it is given, the Foundation's
// interfaces, and the descriptors of the PPIs the platform installs, with their GUIDs; the
// rest of the page is handed out to the scenario layer's stand-ins.
struct PlatformInterfaces {
  const EFI_PEI_SERVICES *services_pointer;
  PEI_FOUNDATION_INTERFACES foundation;
  EFI_PEI_PPI_DESCRIPTOR memory_discovered;
  EFI_PEI_PPI_DESCRIPTOR variable;
  EFI_GUID memory_discovered_guid;
  EFI_GUID variable_guid;
  EFI_PEI_PPI_DESCRIPTOR variable2;  // the newer variable PPI, over the same variables
  EFI_GUID variable2_guid;
};

// What runs a PEIM's code when the PEIM is confined in a process of its own: the port calls
// an entry or a notification through it, and the services the PEIM calls come back to this
// process to be done.
class PeimRunner {
 public:
  virtual ~PeimRunner() = default;
  virtual EFI_STATUS call_entry(uint32_t entry, EFI_PEI_FILE_HANDLE file, const EFI_PEI_SERVICES **services,
                                UINTN *arguments_at) = 0;
  virtual EFI_STATUS call_notify(uint32_t notify, const EFI_PEI_SERVICES **services,
                                 const EFI_PEI_NOTIFY_DESCRIPTOR *descriptor, VOID *ppi) = 0;
  // The published function the innermost call from the PEIM under way called, 0 outside one.
  virtual uint32_t service_called() const { return 0; }
};

class Platform {
 public:
  // A boot in `boot_mode` with the platform's own PPIs installed; in guarded memory, what
  // nothing placed, mapped or allocated cannot be read.
  explicit Platform(const Layout &layout = {}, bool guarded = false, EFI_BOOT_MODE boot_mode = BOOT_ON_FLASH_UPDATE);
  ~Platform();
  Platform(const Platform &) = delete;
  Platform &operator=(const Platform &) = delete;

  // What a PEIM is given as its PEI services pointer.
  const EFI_PEI_SERVICES **services() { return &interfaces_->services_pointer; }
  const PEI_FOUNDATION_SERVICES &table() const { return interfaces_->foundation.Table; }
  // `size` bytes of the page a PEIM reads the platform from, zeroed, for what the platform
  // installs on top of its own (a stand-in PPI). Throws std::length_error when it is full.
  void *interface_bytes(size_t size);
  // The Foundation itself, for what the scenario layer installs through its interfaces.
  PEI_FOUNDATION *foundation() { return foundation_.get(); }
  PhysicalMemory &memory() { return memory_; }
  const PhysicalMemory &memory() const { return memory_; }
  const Layout &layout() const { return layout_; }

  // Setting up a boot.
  void place(uint64_t address, std::span<const uint8_t> bytes);
  // Throws when the HOB cannot be placed.
  void insert_hob(const HobEntry &hob);
  void set_variable(std::u16string name, const EFI_GUID &vendor, std::vector<uint8_t> value);
  // Variables that set_variable did not give are read from the variable store of `image`:
  // a flash image or volume with an NV-data volume, or a bare store. Throws
  // FlashInputError for an input that is damaged or holds no store.
  void set_variable_store(std::vector<uint8_t> image);
  // The store set_variable_store took, from its header to its end; empty when none was set.
  std::span<const uint8_t> variable_store() const { return store_; }
  // What GetVariable would give for the variable, or nothing.
  std::optional<std::vector<uint8_t>> variable_value(const std::u16string &name, const EFI_GUID &vendor) const;
  void set_boot_mode(EFI_BOOT_MODE mode) { PeiFoundationSetBootMode(foundation_.get(), mode); }
  void set_variable_ppi(bool installed);
  // EFI_PEI_READ_ONLY_VARIABLE2_PPI, not installed unless asked for.
  void set_variable2_ppi(bool installed);
  void set_memory_discovered(bool installed);
  // An error makes the service do nothing and return it; a warning is returned after the
  // service has done its work.
  void fail(Service service, EFI_STATUS status);
  bool ppi_installed(const EFI_GUID &guid) const { return PeiFoundationPpiInstalled(foundation_.get(), &guid); }

  // The Foundation's own use of memory. Flash: `bytes` placed at `address` and mapped
  // read-only. Its pages: `length` bytes of its shadow area, apart from the pages that
  // AllocatePages hands out. Each throws std::runtime_error when the range is not free.
  void map_flash(uint64_t address, std::span<const uint8_t> bytes);
  // Whether [address, address + length) is free for map_flash: nothing placed, mapped or the
  // platform's own there.
  bool is_free(uint64_t address, uint64_t length) const;
  uint64_t foundation_pages(uint64_t length);

  // The functions a PEIM may call: every slot of the services table and of the Foundation's
  // PPIs, and each that publish adds (a stand-in PPI's). A confined PEIM's call to any other
  // address of this process is a fault.
  void publish(const void *function);
  bool published(uint64_t address) const;

  // Confining the PEIMs: `runner` calls their code from now on (nullptr: this process does),
  // `code` is their own memory outside the simulated memory (an image loaded by the host),
  // readable but never writable. While confined, a pointer a PEIM hands over reaches nothing
  // of this process but what the PEIM itself has. open_confined_pages first opens the
  // confined PEIM's stack and writes the stub through which the confining parent makes a
  // child's system calls, at the top of the Foundation's own pages.
  void open_confined_pages();
  void confine(PeimRunner *runner, std::vector<std::pair<uint64_t, uint64_t>> code);
  bool confined() const { return runner_ != nullptr; }

  // Runs `call`; a fault in simulated memory ends the run and is reported.
  RunResult run(const std::function<EFI_STATUS()> &call);
  // Calls a PEIM's entry point as the Foundation does, with `file` as its file handle.
  RunResult run_entry(EFI_PEIM_ENTRY_POINT2 entry, EFI_PEI_FILE_HANDLE file = nullptr);

  // What was done: the event stream as the Foundation wrote it, and the typed records the
  // one decoder reads from it, record by record as they are written. Throws StreamError
  // for a stream that does not read.
  const std::vector<uint8_t> &stream() const { return stream_.bytes(); }
  const RunTrace &record() const;
  EFI_BOOT_MODE boot_mode() const { return foundation_->BootMode; }
  const std::vector<ServiceCall> &calls() const { return record().calls; }
  // What each call called, in order.
  std::vector<Callee> call_sequence() const;
  const std::vector<StatusCodeReport> &status_codes() const { return record().status_codes; }
  const std::vector<Allocation> &allocations() const { return record().allocations; }
  const std::vector<Copy> &copies() const { return record().copies; }
  const std::vector<CreatedHob> &created_hobs() const { return record().created_hobs; }
  // Forgets what was recorded so far (for runs repeated many times on one platform).
  void clear_events();

 private:
  struct Variable {
    std::u16string name;
    EFI_GUID vendor;
    std::vector<uint8_t> value;
    uint32_t attributes;
  };

  static Platform &active();
  void publish_interfaces();
  void check_free(uint64_t address, uint64_t length, const std::string &what) const;
  // The words for what [address, address + length) overlaps, none when nothing.
  std::optional<std::string> overlap(uint64_t address, uint64_t length) const;
  void install_own(EFI_PEI_PPI_DESCRIPTOR &descriptor, bool installed);
  EFI_STATUS call_entry(EFI_PEIM_ENTRY_POINT2 entry, EFI_PEI_FILE_HANDLE file);
  const StreamRun &view() const;

  // The port.
  friend PEI_FOUNDATION *::PeiFoundationOfRun();
  static VOID *address_to_pointer(VOID *context, UINT64 address);
  static BOOLEAN pointer_to_address(VOID *context, const VOID *pointer, UINT64 *address);
  static BOOLEAN readable(VOID *context, UINT64 address, UINT64 length);
  static BOOLEAN give_pages(VOID *context, UINT64 address, UINT64 pages);
  static VOID copy_memory(VOID *context, VOID *destination, const VOID *source, UINTN length);
  static VOID fill_memory(VOID *context, VOID *buffer, UINTN length, UINT8 value);
  static VOID write_event(VOID *context, UINT16 type, const VOID *body, UINT16 length);
  static EFI_STATUS call_entry_port(VOID *context, UINT64 entry, EFI_PEI_FILE_HANDLE file,
                                    const EFI_PEI_SERVICES **services, UINTN *arguments_at);
  static EFI_STATUS call_notify(VOID *context, EFI_PEIM_NOTIFY_ENTRY_POINT notify, const EFI_PEI_SERVICES **services,
                                const EFI_PEI_NOTIFY_DESCRIPTOR *descriptor, VOID *ppi);
  static VOID abandon(VOID *context);
  static VOID guard(VOID *context, const VOID *pointer, UINTN length, BOOLEAN write);

  Layout layout_;
  PhysicalMemory memory_;
  std::unique_ptr<PEI_FOUNDATION> foundation_;
  bool in_peim_code(const void *pointer, uint64_t length) const;

  PlatformInterfaces *interfaces_ = nullptr;  // in the top page of the Foundation's own pages
  const std::vector<uint64_t> *foundation_functions_ = nullptr;  // sorted, the same for every platform
  std::vector<uint64_t> published_;                              // what publish added
  PeimRunner *runner_ = nullptr;
  std::vector<std::pair<uint64_t, uint64_t>> peim_code_;
  size_t interface_bytes_used_ = sizeof(PlatformInterfaces);
  std::list<Variable> variables_;  // what the Foundation's given variables point into
  std::vector<uint8_t> store_image_;
  std::span<const uint8_t> store_;
  std::vector<std::pair<uint64_t, uint64_t>> placed_;  // first byte and length of each region placed
  std::vector<std::pair<uint64_t, uint64_t>> flash_;   // and of each range of flash mapped
  uint64_t shadow_next_ = 0;
  StreamWriter stream_;
  StreamDecoder view_;
  std::optional<StreamError> view_error_;  // the first record that did not read; no more are read
};

}  // namespace capsule_sim
