// The host stand-in for the platform around the module: a PEI Foundation behind a real
// services table, the read-only variable PPI over a variable store, and the hand-off PPI,
// all in simulated physical memory, recording everything the module asks of them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pei/capsule_handoff_ppi.h"
#include "pei/pei_services.h"
#include "pei/read_only_variable_ppi.h"
#include "sim/physical_memory.h"
#include "sim/scenario.h"

namespace capsule_sim {

std::string_view service_name(Service service);
std::optional<Service> service_from_name(std::string_view name);

using NamedValues = std::vector<std::pair<std::string, std::string>>;  // name, value as shown

struct ServiceCall {
  Service service;
  NamedValues arguments;
  NamedValues outputs;               // what the service wrote back
  std::optional<EFI_STATUS> status;  // none for CopyMem
};

struct StatusCodeReport {
  EFI_STATUS_CODE_TYPE type = 0;
  EFI_STATUS_CODE_VALUE value = 0;
  uint32_t instance = 0;
  std::optional<EFI_GUID> caller;
  bool with_data = false;
};

struct Allocation {
  uint32_t memory_type = 0;
  uint64_t pages = 0;
  uint64_t address = 0;
  bool operator==(const Allocation &) const = default;
};

struct Copy {
  uint64_t destination = 0;
  uint64_t source = 0;
  uint64_t length = 0;
  bool operator==(const Copy &) const = default;
};

struct CreatedHob {
  uint32_t address = 0;
  uint16_t type = 0;
  uint16_t length = 0;
};

struct Handoff {
  uint32_t capsule_base = 0;
  std::optional<std::array<uint8_t, 16>> first_bytes;  // none where nothing readable lies
};

struct RunResult {
  std::optional<EFI_STATUS> status;  // none when the run ended in a fault
  std::optional<uint64_t> fault;     // physical address of the access that faulted
  // In a 32-bit process: the module's deepest stack use at a service call, in bytes below
  // the entry's return address (arguments and return addresses included).
  std::optional<uint64_t> stack_bytes;
};

// Where the platform keeps what it owns, away from where scenarios usually place capsules.
struct Layout {
  uint32_t hob_list = 0x0FF00000;
  uint32_t hob_list_size = 0x10000;
  uint32_t memory_bottom = 0x10000000;  // permanent memory that AllocatePages hands out, top down
  uint32_t memory_top = 0x20000000;
};

class Platform {
 public:
  explicit Platform(const Scenario &scenario = {}, const Layout &layout = {});
  ~Platform();
  Platform(const Platform &) = delete;
  Platform &operator=(const Platform &) = delete;

  // What the module is given as its PEI services pointer.
  const EFI_PEI_SERVICES **services() { return &services_pointer_; }
  PhysicalMemory &memory() { return memory_; }
  const PhysicalMemory &memory() const { return memory_; }
  const Layout &layout() const { return layout_; }

  // Setting up a boot.
  void place(const MemoryRegion &region);
  void insert_hob(const HobEntry &hob);
  void set_variable(std::u16string name, const EFI_GUID &vendor, std::vector<uint8_t> value);
  void set_boot_mode(EFI_BOOT_MODE mode) { boot_mode_ = mode; }
  void set_handoff(std::optional<EFI_STATUS> answer);
  void set_variable_ppi(bool installed);
  // An error makes the service do nothing and return it; a warning is returned after the
  // service has done its work.
  void fail(Service service, EFI_STATUS status) { failures_[service] = status; }

  // Running the module; a fault in simulated memory ends the run and is reported.
  RunResult run(const std::function<EFI_STATUS()> &call);
  // The module's entry point, the built-in one or that of a loaded image.
  RunResult run_entry(EFI_PEIM_ENTRY_POINT2 entry = nullptr);
  RunResult check_block_list(uint32_t block_list);

  // What the module did.
  EFI_BOOT_MODE boot_mode() const { return boot_mode_; }
  const std::vector<ServiceCall> &calls() const { return calls_; }
  std::vector<Service> call_sequence() const;
  const std::vector<StatusCodeReport> &status_codes() const { return status_codes_; }
  const std::vector<Allocation> &allocations() const { return allocations_; }
  const std::vector<Copy> &copies() const { return copies_; }
  const std::vector<CreatedHob> &created_hobs() const { return created_hobs_; }
  const std::vector<Handoff> &handoffs() const { return handoffs_; }
  // The BaseAddress of the first capsule HOB, found as the module walks the list: a HOB
  // shorter than its header ends the walk as the end HOB does.
  std::optional<uint64_t> first_capsule_hob_base() const;
  // Forgets what was recorded so far (for runs repeated many times on one platform).
  void clear_records();
  // The BaseAddress and Length fields of the CAPSULE_VOLUME_HOB at `address`.
  std::pair<uint64_t, uint64_t> capsule_hob_fields(uint32_t address) const;

 private:
  friend struct ServiceTable;

  static Platform &from(const EFI_PEI_SERVICES **services, const void *first_argument);
  static Platform &active();

  struct InstalledPpi {
    EFI_GUID guid;
    EFI_PEI_PPI_DESCRIPTOR descriptor;
  };
  struct Variable {
    std::u16string name;
    EFI_GUID vendor;
    std::vector<uint8_t> value;
  };

  void note_stack(const void *first_argument);
  size_t record(Service service, NamedValues arguments);
  EFI_STATUS finish(size_t call, EFI_STATUS status);
  std::optional<EFI_STATUS> injected(Service service) const;
  EFI_STATUS success_or_warning(Service service) const;
  std::string show_address(const void *pointer) const;
  std::string show_guid(const EFI_GUID *guid) const;
  void install_ppi(const EFI_GUID &guid, void *interface);
  void remove_ppi(const EFI_GUID &guid);
  uint32_t append_hob(uint16_t type, uint16_t hob_length, uint32_t placed_length);
  void write_end_hob();

  EFI_STATUS get_boot_mode(EFI_BOOT_MODE *mode);
  EFI_STATUS set_boot_mode_service(EFI_BOOT_MODE mode);
  EFI_STATUS get_hob_list(VOID **list);
  EFI_STATUS create_hob(UINT16 type, UINT16 length, VOID **hob);
  EFI_STATUS locate_ppi(const EFI_GUID *guid, UINTN instance, EFI_PEI_PPI_DESCRIPTOR **descriptor, VOID **ppi);
  EFI_STATUS allocate_pages(EFI_MEMORY_TYPE type, UINTN pages, EFI_PHYSICAL_ADDRESS *memory);
  void copy_mem(VOID *destination, VOID *source, UINTN length);
  EFI_STATUS report_status_code(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                const EFI_GUID *caller, const EFI_STATUS_CODE_DATA *data);
  EFI_STATUS get_variable(const CHAR16 *name, const EFI_GUID *vendor, UINT32 *attributes, UINTN *size, VOID *data);
  EFI_STATUS handle_capsule(UINT32 capsule_base);

  Layout layout_;
  PhysicalMemory memory_;
  EFI_PEI_SERVICES table_;
  const EFI_PEI_SERVICES *services_pointer_;
  EFI_PEI_READ_ONLY_VARIABLE_PPI variable_ppi_;
  PEI_CAPSULE_HANDOFF_PPI handoff_ppi_;
  std::vector<InstalledPpi> ppis_;
  std::vector<Variable> variables_;
  EFI_BOOT_MODE boot_mode_ = BOOT_ON_FLASH_UPDATE;
  EFI_STATUS handoff_answer_ = EFI_SUCCESS;
  std::map<Service, EFI_STATUS> failures_;
  uint32_t end_hob_ = 0;
  uintptr_t entry_stack_top_ = 0;
  uint64_t deepest_stack_ = 0;
  uint64_t free_memory_top_ = 0;

  std::vector<ServiceCall> calls_;
  std::vector<StatusCodeReport> status_codes_;
  std::vector<Allocation> allocations_;
  std::vector<Copy> copies_;
  std::vector<CreatedHob> created_hobs_;
  std::vector<Handoff> handoffs_;
};

}  // namespace capsule_sim
