// The part of the simulated address space common to both process sizes: range checks,
// page bookkeeping and the typed reads and writes that tests and reports use.
#include "sim/physical_memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "pei/physical_address.h"
#include "records/base_types.h"
#include "sim/guid_and_hex.h"

namespace capsule_sim {

// Guards the way into simulated memory: writes open the pages they touch, while reads demand pages
// that are open already. Changes of access go through protect, which works on whole pages and
// tells the listener. The page table and the list of read-only runs together answer what running
// code may touch. The pointer here names the memory that address-to-pointer conversion uses, and
// it must be set before any conversion.
PhysicalMemory *PhysicalMemory::active_memory_ = nullptr;

PhysicalMemory &PhysicalMemory::active() {
  // Ends the process instead of returning null, because the conversion function that calls this
  // has no way to report an error.
  if (active_memory_ == nullptr) {
    std::fputs("capsule_sim: a physical address was followed with no simulated memory active\n", stderr);
    std::abort();
  }
  return *active_memory_;
}

void PhysicalMemory::check_range(uint64_t address, uint64_t length) const {
  if (!LiesBelow4GB(address, length)) {
    throw std::out_of_range("range " + hex(address) + "+" + hex(length) + " does not lie below 4 GiB");
  }
}

bool PhysicalMemory::is_accessible(uint64_t address, uint64_t length) const {
  if (!LiesBelow4GB(address, length)) {
    return false;
  }
  // Has to come before the loop, where address + length - 1 would wrap for an empty range at 0.
  if (length == 0) {
    return true;
  }
  // Covers each page the range touches: two bytes at 0x1FFF need pages 1 and 2.
  for (uint64_t page = address / kPageSize; page <= (address + length - 1) / kPageSize; ++page) {
    if (!accessible_pages_[page]) {
      return false;
    }
  }
  return true;
}

std::optional<uint64_t> PhysicalMemory::first_denied(const void *pointer, uint64_t length, bool write,
                                                     bool host_denied) const {
  // Unguarded memory denies nothing, since its unplaced pages can be read too.
  if (length == 0 || !guarded_) return std::nullopt;
  std::optional<uint64_t> address = simulates(pointer) || host_denied ? address_of(pointer) : std::nullopt;
  // Without a physical address the pointer is the host's own. It passes, unless the host is
  // denied, and then its own value is reported.
  if (!address) return host_denied ? std::optional<uint64_t>(reinterpret_cast<uintptr_t>(pointer)) : std::nullopt;
  // Past 4 GiB nothing can be reached: the first byte there is denied.
  uint64_t end = length > kSize - *address ? kSize : *address + length;
  for (uint64_t page = *address / kPageSize; page * kPageSize < end; ++page) {
    // The first page may be entered midway. For 0x20 bytes at 0x1FF0 the bytes tested are 0x1FF0
    // and 0x2000, so a closed second page is reported as 0x2000.
    uint64_t first = std::max(*address, page * kPageSize);
    if (!accessible_pages_[page] || (write && is_read_only(first))) return first;
  }
  if (end == kSize && length > kSize - *address) return kSize;
  return std::nullopt;
}

// Rounds outwards to whole pages: 0x1000 bytes at 0x1800 change both pages from 0x1000 to 0x2FFF.
// The listener gets the rounded range, and only after the change succeeded.
void PhysicalMemory::protect(uint64_t address, uint64_t length, int protection) {
  check_range(address, length);
  if (length == 0) return;
  uint64_t first = address / kPageSize;
  uint64_t last = (address + length - 1) / kPageSize;
  if (mprotect(pointer(static_cast<uint32_t>(first * kPageSize)), (last - first + 1) * kPageSize, protection) != 0) {
    throw std::runtime_error("cannot change the access to the pages at " + hex(first * kPageSize));
  }
  reprotected_ = true;
  if (protection_listener_) protection_listener_(first * kPageSize, (last - first + 1) * kPageSize, protection);
}

void PhysicalMemory::map_read_only(uint64_t address, std::span<const uint8_t> bytes) {
  if (address % kPageSize != 0) throw std::invalid_argument("flash at " + hex(address) + " is not on a page boundary");
  // The bytes go in while the pages are still writable; after protect the copy would fault.
  write(address, bytes);
  protect(address, bytes.size(), PROT_READ | PROT_EXEC);
  // Rounded up because the rest of the last page becomes read-only too: 0x1800 bytes make a run of
  // 0x2000.
  uint64_t pages = (bytes.size() + kPageSize - 1) / kPageSize;
  read_only_runs_.emplace_back(address, pages * kPageSize);
}

bool PhysicalMemory::is_read_only(uint64_t address) const {
  for (const auto &[start, length] : read_only_runs_) {
    if (address >= start && address - start < length) return true;
  }
  return false;
}

void PhysicalMemory::make_executable(uint64_t address, uint64_t length) {
  // Without this check, protect would open pages that the page table still lists as closed.
  if (!is_accessible(address, length)) throw std::out_of_range("range " + hex(address) + " is not accessible");
  protect(address, length, PROT_READ | PROT_WRITE | PROT_EXEC);
}

// A run this large (a capsule of a real update's size, or its copy) is better served by the
// kernel's 2 MiB pages: a first touch of each 4 KiB page costs a fault of its own, which for
// tens of MiB is most of a run's time. Only whole 2 MiB blocks inside the run are hinted, so
// that no page outside it is touched; a kernel that declines the hint changes nothing.
void PhysicalMemory::prefer_large_pages(uint64_t address, uint64_t length) const {
  constexpr uint64_t kLargePage = 2 * 1024 * 1024;
  if (length < 2 * kLargePage) return;
  const uint64_t first = (address + kLargePage - 1) & ~(kLargePage - 1);
  const uint64_t end = (address + length) & ~(kLargePage - 1);
  if (end > first) madvise(base_ + first, end - first, MADV_HUGEPAGE);
}

void PhysicalMemory::write(uint64_t address, std::span<const uint8_t> bytes) {
  make_accessible(address, bytes.size());
  // An empty span may hold a null pointer, which memcpy must not be given.
  if (!bytes.empty()) {
    std::memcpy(base_ + address, bytes.data(), bytes.size());
  }
}

std::vector<uint8_t> PhysicalMemory::read(uint64_t address, uint64_t length) const {
  if (!is_accessible(address, length)) {
    throw std::out_of_range("range " + hex(address) + "+" + hex(length) + " is not readable");
  }
  return std::vector<uint8_t>(base_ + address, base_ + address + length);
}

uint64_t PhysicalMemory::read64(uint64_t address) const {
  uint64_t value;
  // Copying allows an unaligned address. The temporary vector lives until the end of this
  // statement, long enough for the copy.
  std::memcpy(&value, read(address, sizeof value).data(), sizeof value);
  return value;
}

uint16_t PhysicalMemory::read16(uint64_t address) const {
  uint16_t value;
  std::memcpy(&value, read(address, sizeof value).data(), sizeof value);
  return value;
}

void PhysicalMemory::write16(uint64_t address, uint16_t value) {
  write(address, std::span(reinterpret_cast<const uint8_t *>(&value), sizeof value));
}

void PhysicalMemory::write64(uint64_t address, uint64_t value) {
  write(address, std::span(reinterpret_cast<const uint8_t *>(&value), sizeof value));
}

}  // namespace capsule_sim

// The host platform's side of the module's one address-to-pointer conversion.
// What the module follows may lie anywhere, so the pages handed on open are closed first.
extern "C" VOID *PhysicalAddressToPointer(UINT32 Address) {
  capsule_sim::PhysicalMemory &memory = capsule_sim::PhysicalMemory::active();
  memory.close_pages_handed_on();
  return memory.pointer(Address);
}
