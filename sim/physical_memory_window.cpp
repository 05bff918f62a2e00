// The 4 GiB window of a 64-bit process: one reserved mapping, so untouched pages cost
// nothing, and in guarded mode a page is opened only when something is placed or
// allocated on it. A guarded window is kept when its memory ends, every page zeroed again,
// and handed to the next guarded memory: mapping 4 GiB and a map of a million pages afresh
// for each boot was most of what a fuzzed boot cost. The runs a memory opened are handed on
// still open, but closed in the next memory's map: set-up opens its ranges through that map,
// and a page handed on open is taken over with no system call. Before anything follows a
// pointer it was not handed for a range opened (a run under the fault trap, the module's
// address conversion), every page handed on that the memory has not opened is closed, the
// adjacent ones in one call. Boots place their memory in much the same places, and opening
// and closing a run cost two system calls, which split and merge the window's mapping, and
// a fault on each page touched again; no access under the trap can tell a page handed on
// open from one closed and opened again.
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "sim/guid_and_hex.h"
#include "sim/physical_memory.h"

namespace capsule_sim {
namespace {

constexpr uint64_t kMappedSize = PhysicalMemory::kSize + PhysicalMemory::kPageSize;
constexpr uint64_t kPages = PhysicalMemory::kSize / PhysicalMemory::kPageSize;
// A run of pages up to 16 MiB is zeroed in place and stays resident for the next memory,
// which costs far less than faulting its pages in afresh; a longer one is given back to
// the system, which zeroes it when it is touched again.
constexpr uint64_t kPagesZeroedInPlace = 0x1000;

// The window of the last guarded memory, every page zero and its page map all false, and
// the runs it opened, still open (`open_pages` their pages); empty while a guarded memory
// holds it.
struct SpareWindow {
  uint8_t *base = nullptr;
  std::vector<bool> pages;
  std::vector<bool> open_pages;
  std::vector<std::pair<uint64_t, uint64_t>> open_runs;  // first page and count
};
SpareWindow spare;

// Most pages a boot opens are only read, or written with zeros, and still hold nothing:
// those are left as they are, since writing zeros over a page only read would first give
// it a page of its own.
void zero_page(uint8_t *page) {
  static const uint8_t kZeros[PhysicalMemory::kPageSize] = {};
  if (std::memcmp(page, kZeros, sizeof kZeros) != 0) std::memset(page, 0, sizeof kZeros);
}

// A run of the page map set a word at a time rather than a page at a time.
void mark(std::vector<bool> &pages, uint64_t first, uint64_t count, bool value) {
  auto start = pages.begin() + static_cast<std::ptrdiff_t>(first);
  std::fill(start, start + static_cast<std::ptrdiff_t>(count), value);
}

uint8_t *map_window(int protection) {
  void *mapping = mmap(nullptr, kMappedSize, protection, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) {
    throw std::runtime_error(std::string("cannot reserve the 4 GiB window: ") + std::strerror(errno));
  }
  return static_cast<uint8_t *>(mapping);
}

}  // namespace

PhysicalMemory::PhysicalMemory(bool guarded) : guarded_(guarded) {
  if (active_memory_ != nullptr) {
    throw std::logic_error("another simulated physical memory is already active");
  }
  if (guarded && spare.base != nullptr) {
    base_ = std::exchange(spare.base, nullptr);
    accessible_pages_ = std::move(spare.pages);
    handed_on_pages_ = std::move(spare.open_pages);
    handed_on_open_ = std::move(spare.open_runs);
  } else {
    base_ = map_window(guarded ? PROT_NONE : PROT_READ | PROT_WRITE);
    accessible_pages_.assign(kPages, !guarded);
    if (guarded) handed_on_pages_.assign(kPages, false);
  }
  if (!guarded && mprotect(base_ + kSize, kPageSize, PROT_NONE) != 0) {
    munmap(base_, kMappedSize);
    throw std::runtime_error("cannot protect the guard page above 4 GiB");
  }
  active_memory_ = this;
}

PhysicalMemory::~PhysicalMemory() {
  active_memory_ = nullptr;
  if (guarded_ && spare.base == nullptr && close_opened_runs()) {
    spare.base = base_;
    spare.pages = std::move(accessible_pages_);
    spare.open_pages = std::move(handed_on_pages_);
    spare.open_runs = std::move(handed_on_open_);
    return;
  }
  munmap(base_, kMappedSize);
}

// Zeroes every run of pages this memory opened and notes them all to hand on open, the
// pages handed on to it and not opened closed first, so that the window is as a fresh
// mapping would be but for those runs; false when the system refuses, and the window is not
// kept.
bool PhysicalMemory::close_opened_runs() {
  if (!close_handed_on_open()) return false;
  // The runs handed on are read and write only, whatever was made read-only (flash, zeroed
  // like the rest) or executable in them.
  if (reprotected_) {
    for (auto [first, count] : opened_runs_) {
      if (mprotect(base_ + first * kPageSize, count * kPageSize, PROT_READ | PROT_WRITE) != 0) return false;
    }
  }
  read_only_runs_.clear();
  for (auto [first, count] : opened_runs_) {
    uint8_t *start = base_ + first * kPageSize;
    if (count <= kPagesZeroedInPlace) {
      for (uint64_t page = 0; page < count; ++page) zero_page(start + page * kPageSize);
    } else if (madvise(start, count * kPageSize, MADV_DONTNEED) != 0) {
      return false;
    }
    mark(accessible_pages_, first, count, false);
    mark(handed_on_pages_, first, count, true);
  }
  // Adjacent runs are handed on as one, to be closed in one call.
  std::sort(opened_runs_.begin(), opened_runs_.end());
  for (auto [first, count] : opened_runs_) {
    if (!handed_on_open_.empty() && handed_on_open_.back().first + handed_on_open_.back().second == first) {
      handed_on_open_.back().second += count;
    } else {
      handed_on_open_.emplace_back(first, count);
    }
  }
  opened_runs_.clear();
  return true;
}

// Every page the last memory handed on open and this one has not opened, closed, a run at
// a time.
bool PhysicalMemory::close_handed_on_open() const {
  for (auto [first, count] : handed_on_open_) {
    uint64_t end = first + count;
    for (uint64_t page = first; page < end; ++page) {
      if (!handed_on_pages_[page]) continue;
      uint64_t stop = page;
      while (stop < end && handed_on_pages_[stop]) ++stop;
      if (mprotect(base_ + page * kPageSize, (stop - page) * kPageSize, PROT_NONE) != 0) return false;
      mark(handed_on_pages_, page, stop - page, false);
      page = stop;
    }
  }
  handed_on_open_.clear();
  return true;
}

void PhysicalMemory::close_pages_handed_on() const {
  if (handed_on_open_.empty()) return;
  if (!close_handed_on_open()) {
    std::fputs("capsule_sim: cannot close the pages handed on from the last memory\n", stderr);
    std::abort();
  }
}

// Only the pages not yet open are opened, a run at a time, and each run is noted to be
// closed again when the memory ends. A run's pages that were handed on open are taken over;
// one call opens the run if any of its pages is still closed.
void PhysicalMemory::make_accessible(uint64_t address, uint64_t length) {
  check_range(address, length);
  prefer_large_pages(address, length);
  if (length == 0 || !guarded_) {
    return;
  }
  uint64_t last = (address + length - 1) / kPageSize;
  for (uint64_t page = address / kPageSize; page <= last; ++page) {
    if (accessible_pages_[page]) continue;
    uint64_t end = page;
    bool closed = false;
    for (; end <= last && !accessible_pages_[end]; ++end) closed |= !handed_on_pages_[end];
    if (closed && mprotect(base_ + page * kPageSize, (end - page) * kPageSize, PROT_READ | PROT_WRITE) != 0) {
      throw std::runtime_error("cannot open pages at " + hex(page * kPageSize));
    }
    opened_runs_.emplace_back(page, end - page);
    mark(accessible_pages_, page, end - page, true);
    mark(handed_on_pages_, page, end - page, false);
    page = end;
  }
}

void PhysicalMemory::reserve(uint64_t address, uint64_t length) { check_range(address, length); }

uint8_t *PhysicalMemory::pointer(uint32_t address) const { return base_ + address; }

std::optional<uint64_t> PhysicalMemory::address_of(const void *pointer) const {
  auto byte = static_cast<const uint8_t *>(pointer);
  if (byte < base_ || byte >= base_ + kMappedSize) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(byte - base_);
}

std::optional<uint64_t> PhysicalMemory::guarded_fault(const void *pointer, bool) const { return address_of(pointer); }

bool PhysicalMemory::simulates(const void *pointer) const { return address_of(pointer).has_value(); }

}  // namespace capsule_sim
