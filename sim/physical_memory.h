// The simulated 32-bit physical address space. In a 64-bit process: a full 4 GiB window,
// sparse, followed by one inaccessible guard page so that any access past the top faults.
// In a 32-bit process: the process's own address space, each placed or allocated page
// mapped at exactly its own address, so that an IA32 image can follow addresses as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace capsule_sim {

// In a 32-bit process: a page that cannot be mapped at its own address (page 0, the pages
// the system keeps at the top, one the process already uses).
struct PageNotMappable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// In a 32-bit process: a page the process itself already uses (its stack, a library). The
// system places those at random, so a later start of the process may find the page free.
struct PageInUse : PageNotMappable {
  using PageNotMappable::PageNotMappable;
};

class PhysicalMemory {
 public:
  static constexpr uint64_t kSize = 0x100000000ull;
  static constexpr uint32_t kPageSize = 0x1000;

  // In guarded memory every page that nothing placed or allocated is inaccessible, so a
  // stray access faults at once instead of reading zeros; a 32-bit process is always
  // guarded. Only one memory may be active at a time: the one PhysicalAddressToPointer
  // resolves into.
  explicit PhysicalMemory(bool guarded);
  ~PhysicalMemory();
  PhysicalMemory(const PhysicalMemory &) = delete;
  PhysicalMemory &operator=(const PhysicalMemory &) = delete;

  static PhysicalMemory &active();

  bool guarded() const { return guarded_; }

  // Makes the pages covering [address, address + length) usable; throws std::out_of_range
  // for a range that does not lie whole below 4 GiB.
  // (In a 32-bit process, also for a page that the process uses or the system will not map.)
  void make_accessible(uint64_t address, uint64_t length);
  // Keeps [address, address + length) for later make_accessible calls, so that nothing
  // else of the process takes it meanwhile.
  void reserve(uint64_t address, uint64_t length);
  bool is_accessible(uint64_t address, uint64_t length) const;
  // The first byte of [pointer, pointer + length) that code running on this memory could not
  // read (or, with `write`, write), or nothing. A pointer into the host's own memory passes
  // unless `host_denied`: a confined PEIM has nothing else.
  std::optional<uint64_t> first_denied(const void *pointer, uint64_t length, bool write, bool host_denied) const;
  // Places `bytes` at `address`, a page boundary, and leaves their pages readable and
  // executable but never writable, as flash is mapped: a write there faults.
  void map_read_only(uint64_t address, std::span<const uint8_t> bytes);
  bool is_read_only(uint64_t address) const;
  // Lets code run from accessible pages, writable still: a PEIM copied into RAM.
  void make_executable(uint64_t address, uint64_t length);
  // Told of every change of access from now on, the pages and their new protection (PROT_*):
  // a confined PEIM's process keeps its view of the same pages as this one's. In a 32-bit
  // process every page is shared with a child forked later.
  void on_protection(std::function<void(uint64_t address, uint64_t length, int protection)> listener) {
    protection_listener_ = std::move(listener);
  }

  void write(uint64_t address, std::span<const uint8_t> bytes);
  std::vector<uint8_t> read(uint64_t address, uint64_t length) const;
  uint64_t read64(uint64_t address) const;
  uint16_t read16(uint64_t address) const;
  void write16(uint64_t address, uint16_t value);
  void write64(uint64_t address, uint64_t value);

  uint8_t *pointer(uint32_t address) const;
  // The physical address of a host pointer into the window (the guard page included); in a
  // 32-bit process, of any pointer.
  std::optional<uint64_t> address_of(const void *pointer) const;
  // The physical address of a faulting access when the fault is the guard's doing: in the
  // window, any access to it; in a 32-bit process, one to a page nothing maps (`unmapped`)
  // or to the platform's own pages, not one that breaks the protection of the process's
  // own memory (such as a write to the image's code).
  std::optional<uint64_t> guarded_fault(const void *pointer, bool unmapped) const;
  // True for a pointer into memory this platform simulates, as opposed to the host's own
  // (such as the module's constants); such memory may be unreadable.
  bool simulates(const void *pointer) const;
  // Closes every page the last memory handed on open that this one has not opened: before
  // any code follows a pointer it was not handed for a range opened (a run under the fault
  // trap, the module's address conversion). Until then only set-up writes, and only to
  // ranges it opened. Nothing to do in a 32-bit process.
  void close_pages_handed_on() const;

 private:
  void check_range(uint64_t address, uint64_t length) const;
  void protect(uint64_t address, uint64_t length, int protection);
  void prefer_large_pages(uint64_t address, uint64_t length) const;
  bool close_opened_runs();
  bool open_run(uint64_t first, uint64_t count);
  void open_page(uint64_t page);
  bool close_handed_on_open() const;

  static PhysicalMemory *active_memory_;

  uint8_t *base_ = nullptr;
  bool guarded_;
  std::vector<bool> accessible_pages_;
  std::vector<bool> reserved_pages_;
  std::vector<std::pair<uint64_t, uint64_t>> read_only_runs_;  // first byte and length of each run mapped read-only
  // First page and count of each run opened (in a 32-bit process: of each run mapped).
  std::vector<std::pair<uint64_t, uint64_t>> opened_runs_;
  // In the window: the runs the last memory handed on still open, closed in this memory's
  // map, and of their pages those this memory has not opened (`handed_on_pages_`).
  mutable std::vector<std::pair<uint64_t, uint64_t>> handed_on_open_;
  mutable std::vector<bool> handed_on_pages_;
  bool reprotected_ = false;  // some page made read-only or executable
  std::function<void(uint64_t, uint64_t, int)> protection_listener_;
};

}  // namespace capsule_sim
