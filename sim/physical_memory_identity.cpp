// The address space of a 32-bit process as the simulated physical memory: a page placed
// or allocated at an address is mapped at exactly that address, so that code built for
// IA32 follows record addresses as they are. Every other page stays unmapped, so the
// memory is always guarded. Every page is a shared mapping, so that a confined PEIM's
// child process, forked from this one, reads and writes the very same pages.
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>

#include "sim/guid_and_hex.h"
#include "sim/physical_memory.h"

namespace capsule_sim {
namespace {

constexpr uint64_t kPages = PhysicalMemory::kSize / PhysicalMemory::kPageSize;

void *at(uint64_t page) { return reinterpret_cast<void *>(static_cast<uintptr_t>(page * PhysicalMemory::kPageSize)); }

}  // namespace

PhysicalMemory::PhysicalMemory(bool)
    : guarded_(true), accessible_pages_(kPages, false), reserved_pages_(kPages, false) {
  if (active_memory_ != nullptr) {
    throw std::logic_error("another simulated physical memory is already active");
  }
  active_memory_ = this;
}

// Only the runs this memory mapped are unmapped: scanning the map of a million pages for
// them cost far more than the boot itself.
PhysicalMemory::~PhysicalMemory() {
  for (auto [first, count] : opened_runs_) munmap(at(first), count * kPageSize);
  active_memory_ = nullptr;
}

void PhysicalMemory::reserve(uint64_t address, uint64_t length) {
  check_range(address, length);
  if (length == 0) return;
  uint64_t first = address / kPageSize;
  uint64_t last = (address + length - 1) / kPageSize;
  uint64_t bytes = (last - first + 1) * kPageSize;
  void *mapping =
      mmap(at(first), bytes, PROT_NONE, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (mapping != at(first)) {
    if (mapping != MAP_FAILED) munmap(mapping, bytes);
    throw std::runtime_error("cannot keep " + hex(first * kPageSize) + "+" + hex(bytes) +
                             " for the platform: the process uses it or the system will not map it");
  }
  opened_runs_.emplace_back(first, last - first + 1);
  std::fill(reserved_pages_.begin() + static_cast<std::ptrdiff_t>(first),
            reserved_pages_.begin() + static_cast<std::ptrdiff_t>(last + 1), true);
}

// Pages are opened a run at a time, each run one mapping (or one change of access), so that
// a capsule of tens of MiB adds a mapping or two to the process, not one for each page: the
// process's map stays small enough for a confined child to read and far below the system's
// limit on mappings. Which pages are open is still kept page by page.
void PhysicalMemory::make_accessible(uint64_t address, uint64_t length) {
  check_range(address, length);
  if (length == 0) return;
  uint64_t last = (address + length - 1) / kPageSize;
  for (uint64_t page = address / kPageSize; page <= last; ++page) {
    if (accessible_pages_[page]) continue;
    // The pages not yet open that share this one's kind (kept or not) open in one call;
    // when the system refuses a run, its pages are opened one by one to name the page.
    uint64_t end = page + 1;
    while (end <= last && !accessible_pages_[end] && reserved_pages_[end] == reserved_pages_[page]) ++end;
    if (end - page > 1 && open_run(page, end - page)) {
      page = end - 1;
      continue;
    }
    open_page(page);
  }
}

// One call for the run; false when the system refuses it, nothing of it opened.
bool PhysicalMemory::open_run(uint64_t first, uint64_t count) {
  void *start = at(first);
  uint64_t bytes = count * kPageSize;
  if (reserved_pages_[first]) {
    if (mprotect(start, bytes, PROT_READ | PROT_WRITE) != 0) return false;
  } else {
    if (protection_listener_) return false;  // open_page says why
    void *mapping = mmap(start, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (mapping != start) {
      if (mapping != MAP_FAILED) munmap(mapping, bytes);
      return false;
    }
    opened_runs_.emplace_back(first, count);
  }
  if (protection_listener_) protection_listener_(first * kPageSize, bytes, PROT_READ | PROT_WRITE);
  std::fill(accessible_pages_.begin() + static_cast<std::ptrdiff_t>(first),
            accessible_pages_.begin() + static_cast<std::ptrdiff_t>(first + count), true);
  return true;
}

void PhysicalMemory::open_page(uint64_t page) {
  if (reserved_pages_[page]) {
    if (mprotect(at(page), kPageSize, PROT_READ | PROT_WRITE) != 0) {
      throw std::runtime_error("cannot open the page at " + hex(page * kPageSize));
    }
    if (protection_listener_) protection_listener_(page * kPageSize, kPageSize, PROT_READ | PROT_WRITE);
  } else {
    // A confined PEIM's process would never see a mapping made after it was forked.
    if (protection_listener_) throw std::logic_error("a page outside the platform's reservations opened while a PEIM is confined");
    void *mapping =
        mmap(at(page), kPageSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (mapping != at(page)) {
      bool in_use = mapping == MAP_FAILED && errno == EEXIST;
      if (mapping != MAP_FAILED) munmap(mapping, kPageSize);
      std::string problem = "cannot map the page at " + hex(page * kPageSize) +
                            " in this 32-bit process: the process uses it or the system will not map it";
      if (in_use) throw PageInUse(problem);
      throw PageNotMappable(problem);
    }
    opened_runs_.emplace_back(page, 1);
  }
  accessible_pages_[page] = true;
}

uint8_t *PhysicalMemory::pointer(uint32_t address) const {
  return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(address));
}

std::optional<uint64_t> PhysicalMemory::address_of(const void *pointer) const {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer));
}

std::optional<uint64_t> PhysicalMemory::guarded_fault(const void *pointer, bool unmapped) const {
  if (!unmapped && !simulates(pointer)) return std::nullopt;
  return address_of(pointer);
}

bool PhysicalMemory::simulates(const void *pointer) const {
  uint64_t page = reinterpret_cast<uintptr_t>(pointer) / kPageSize;
  return accessible_pages_[page] || reserved_pages_[page];
}

}  // namespace capsule_sim
