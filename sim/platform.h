// The host stand-in for the platform a PEIM runs on: a PEI Foundation after permanent
// memory is installed, behind a services table with every slot of the PI standard, a PPI
// database, a HOB list and pages in simulated physical memory, the read-only variable PPI
// over given variables and a flash variable store, and a hand-off PPI that answers as told. It runs whatever entry
// point it is given, once or many times, and records everything asked of it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "flash/variable_store.h"
#include "pei/capsule_handoff_ppi.h"
#include "pei/foundation_services.h"
#include "pei/read_only_variable_ppi.h"
#include "sim/hob_list.h"
#include "sim/physical_memory.h"
#include "sim/ppi_database.h"
#include "sim/record_stream.h"
#include "sim/run_record.h"
#include "sim/scenario.h"

namespace capsule_sim {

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
};

class Platform {
 public:
  explicit Platform(const Scenario &scenario = {}, const Layout &layout = {});
  ~Platform();
  Platform(const Platform &) = delete;
  Platform &operator=(const Platform &) = delete;

  // What a PEIM is given as its PEI services pointer.
  const EFI_PEI_SERVICES **services() { return &services_pointer_; }
  const PEI_FOUNDATION_SERVICES &table() const { return table_; }
  PhysicalMemory &memory() { return memory_; }
  const PhysicalMemory &memory() const { return memory_; }
  const Layout &layout() const { return layout_; }

  // Setting up a boot.
  void place(const MemoryRegion &region);
  void insert_hob(const HobEntry &hob) { hob_list_.insert(hob); }
  void set_variable(std::u16string name, const EFI_GUID &vendor, std::vector<uint8_t> value);
  // Variables that set_variable did not give are read from the variable store of `image`:
  // a flash image or volume with an NV-data volume, or a bare store. Throws
  // FlashInputError for an input that is damaged or holds no store.
  void set_variable_store(std::vector<uint8_t> image);
  // What GetVariable would give for the variable, or nothing.
  std::optional<std::vector<uint8_t>> variable_value(const std::u16string &name, const EFI_GUID &vendor) const;
  void set_boot_mode(EFI_BOOT_MODE mode) { boot_mode_ = mode; }
  void set_handoff(std::optional<EFI_STATUS> answer);
  void set_variable_ppi(bool installed);
  void set_memory_discovered(bool installed);
  // An error makes the service do nothing and return it; a warning is returned after the
  // service has done its work.
  void fail(Service service, EFI_STATUS status) { failures_[service] = status; }
  bool ppi_installed(const EFI_GUID &guid) const { return ppis_.installed(guid); }

  // The Foundation's own use of memory. Flash: `bytes` placed at `address` and mapped
  // read-only. Its pages: `length` bytes of its shadow area, apart from the pages that
  // AllocatePages hands out. Each throws std::runtime_error when the range is not free.
  void map_flash(uint64_t address, std::span<const uint8_t> bytes);
  uint64_t foundation_pages(uint64_t length);

  // Runs `call`; a fault in simulated memory ends the run and is reported.
  RunResult run(const std::function<EFI_STATUS()> &call);
  // Calls a PEIM's entry point as the Foundation does, with `file` as its file handle.
  RunResult run_entry(EFI_PEIM_ENTRY_POINT2 entry, EFI_PEI_FILE_HANDLE file = nullptr);

  // What was done: the record stream as the Foundation wrote it, and the typed records the
  // one decoder reads from it.
  const std::vector<uint8_t> &stream() const { return stream_.bytes(); }
  const RunRecord &record() const;
  EFI_BOOT_MODE boot_mode() const { return boot_mode_; }
  const std::vector<ServiceCall> &calls() const { return record().calls; }
  std::vector<Service> call_sequence() const;
  const std::vector<StatusCodeReport> &status_codes() const { return record().status_codes; }
  const std::vector<Allocation> &allocations() const { return record().allocations; }
  const std::vector<Copy> &copies() const { return record().copies; }
  const std::vector<CreatedHob> &created_hobs() const { return record().created_hobs; }
  const std::vector<Handoff> &handoffs() const { return record().handoffs; }
  // Forgets what was recorded so far (for runs repeated many times on one platform).
  void clear_records();

 private:
  friend struct ServiceTable;

  static Platform &from(const EFI_PEI_SERVICES **services, const void *first_argument);
  static Platform &active();
  static void notify(void *platform, const EFI_PEI_NOTIFY_DESCRIPTOR *notify, VOID *ppi);

  struct Variable {
    std::u16string name;
    EFI_GUID vendor;
    std::vector<uint8_t> value;
    uint32_t attributes;
  };

  std::optional<Variable> find_variable(const CHAR16 *name, const EFI_GUID &vendor) const;
  void check_free(uint64_t address, uint64_t length, const std::string &what) const;

  void fill_table();
  void install_own(EFI_PEI_PPI_DESCRIPTOR &descriptor, bool installed);
  void note_stack(const void *first_argument);
  RunResult finish_record(const RunResult &result);

  // Recording a call: its arguments first, then its outputs and its status.
  size_t record(Service service, std::vector<CallValue> arguments = {});
  void output(size_t call, CallValue value) { pending_outputs_[call].push_back(std::move(value)); }
  EFI_STATUS finish(size_t call, EFI_STATUS status);
  EFI_STATUS unsupported(Service service, bool returns_status);
  CallValue pointer_value(Field field, const void *pointer) const;
  CallValue guid_value(Field field, const EFI_GUID *guid) const;
  std::optional<EFI_STATUS> injected(Service service) const;
  EFI_STATUS success_or_warning(Service service) const;

  // The services a PEIM calls through the table and the platform's PPIs.
  EFI_STATUS install_ppi(const EFI_PEI_PPI_DESCRIPTOR *list);
  EFI_STATUS reinstall_ppi(const EFI_PEI_PPI_DESCRIPTOR *old_ppi, const EFI_PEI_PPI_DESCRIPTOR *new_ppi);
  EFI_STATUS notify_ppi(const EFI_PEI_NOTIFY_DESCRIPTOR *list);
  EFI_STATUS locate_ppi(const EFI_GUID *guid, UINTN instance, EFI_PEI_PPI_DESCRIPTOR **descriptor, VOID **ppi);
  EFI_STATUS get_boot_mode(EFI_BOOT_MODE *mode);
  EFI_STATUS set_boot_mode_service(EFI_BOOT_MODE mode);
  EFI_STATUS get_hob_list(VOID **list);
  EFI_STATUS create_hob(UINT16 type, UINT16 length, VOID **hob);
  EFI_STATUS allocate_pages(EFI_MEMORY_TYPE type, UINTN pages, EFI_PHYSICAL_ADDRESS *memory);
  EFI_STATUS allocate_pool(UINTN size, VOID **buffer);
  void copy_mem(VOID *destination, VOID *source, UINTN length);
  void set_mem(VOID *buffer, UINTN size, UINT8 value);
  EFI_STATUS report_status_code(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                const EFI_GUID *caller, const EFI_STATUS_CODE_DATA *data);
  EFI_STATUS get_variable(const CHAR16 *name, const EFI_GUID *vendor, UINT32 *attributes, UINTN *size, VOID *data);
  EFI_STATUS handle_capsule(UINT32 capsule_base);

  Layout layout_;
  PhysicalMemory memory_;
  HobList hob_list_;
  PpiDatabase ppis_;
  PEI_FOUNDATION_SERVICES table_;
  const EFI_PEI_SERVICES *services_pointer_;
  EFI_PEI_CPU_IO_PPI cpu_io_;
  EFI_PEI_PCI_CFG2_PPI pci_cfg_;
  EFI_PEI_READ_ONLY_VARIABLE_PPI variable_ppi_;
  PEI_CAPSULE_HANDOFF_PPI handoff_ppi_;
  EFI_PEI_PPI_DESCRIPTOR memory_discovered_descriptor_;
  EFI_PEI_PPI_DESCRIPTOR variable_descriptor_;
  EFI_PEI_PPI_DESCRIPTOR handoff_descriptor_;
  std::vector<Variable> variables_;
  std::vector<uint8_t> store_image_;
  std::optional<VARIABLE_STORE> store_;
  std::vector<std::pair<uint64_t, uint64_t>> placed_;  // first byte and length of each region placed
  std::vector<std::pair<uint64_t, uint64_t>> flash_;   // and of each range of flash mapped
  uint64_t shadow_next_ = 0;
  EFI_BOOT_MODE boot_mode_ = BOOT_ON_FLASH_UPDATE;
  EFI_STATUS handoff_answer_ = EFI_SUCCESS;
  std::map<Service, EFI_STATUS> failures_;
  uintptr_t entry_stack_top_ = 0;
  uint64_t deepest_stack_ = 0;
  uint64_t free_memory_top_ = 0;
  StreamWriter stream_;
  std::vector<Service> call_services_;                  // of each call begun, by its index
  std::map<size_t, std::vector<CallValue>> pending_outputs_;  // of each call not yet finished
  EFI_BOOT_MODE kept_boot_mode_ = 0;                    // what clear_records keeps of the records
  mutable RunRecord view_;
  mutable uint64_t view_generation_ = ~0ull;
};

}  // namespace capsule_sim
