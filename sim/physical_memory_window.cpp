// The 4 GiB window of a 64-bit process: one reserved mapping, so untouched pages cost
// nothing, and in guarded mode a page is opened only when something is placed or
// allocated on it. A guarded window is kept when its memory ends, every page zeroed again,
// and handed to the next guarded memory: mapping 4 GiB and a map of a million pages afresh
// for each boot was most of what a fuzzed boot cost. Every page is closed then, except the
// first run the memory opened (a platform's HOB list, the same in every boot): it is handed
// on open, but the next memory's map has it closed and the memory closes it before doing
// anything else, unless its own first opening is that very run. Opening and closing a run
// cost two system calls and a fault on each page touched again; no access can tell the
// run handed on open from one closed and opened again.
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

// The window of the last guarded memory, every page zero and closed but the run handed on
// open, with its page map all false; empty while a guarded memory holds it.
struct SpareWindow {
  uint8_t *base = nullptr;
  std::vector<bool> pages;
  std::pair<uint64_t, uint64_t> open_run;  // first page and count; a count of 0 for none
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
    handed_on_open_ = spare.open_run;
  } else {
    base_ = map_window(guarded ? PROT_NONE : PROT_READ | PROT_WRITE);
    accessible_pages_.assign(kPages, !guarded);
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
    spare.open_run = handed_on_open_;
    return;
  }
  munmap(base_, kMappedSize);
}

// Zeroes every run of pages this memory opened and closes all but its first, so that the
// window is as a fresh mapping would be but for that run, which it notes to hand on; false
// when the system refuses, and the window is not kept. Closing is one call on each side of
// that run, since each call costs more than the runs it would skip.
bool PhysicalMemory::close_opened_runs() {
  if (!close_handed_on_open()) return false;
  if (opened_runs_.empty()) return true;
  // Flash mapped read-only is zeroed like the rest, so it is made writable first.
  for (const auto &[start, length] : read_only_runs_) {
    if (mprotect(base_ + start, length, PROT_READ | PROT_WRITE) != 0) return false;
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
  }
  auto [first, count] = opened_runs_.front();
  opened_runs_.clear();
  if (count > kPagesZeroedInPlace) return mprotect(base_, kSize, PROT_NONE) == 0;
  uint64_t end = first + count;
  // The run handed on is read and write only, whatever was made executable in it.
  if ((reprotected_ && mprotect(base_ + first * kPageSize, count * kPageSize, PROT_READ | PROT_WRITE) != 0) ||
      (first != 0 && mprotect(base_, first * kPageSize, PROT_NONE) != 0) ||
      mprotect(base_ + end * kPageSize, kSize - end * kPageSize, PROT_NONE) != 0) {
    return false;
  }
  handed_on_open_ = {first, count};
  return true;
}

// The run the last memory handed on open, closed: before anything but this memory's first
// opening, when that opening is not the same run.
bool PhysicalMemory::close_handed_on_open() const {
  if (handed_on_open_.second == 0) return true;
  auto [first, count] = std::exchange(handed_on_open_, {0, 0});
  return mprotect(base_ + first * kPageSize, count * kPageSize, PROT_NONE) == 0;
}

void PhysicalMemory::make_accessible(uint64_t address, uint64_t length) {
  check_range(address, length);
  if (length == 0 || !guarded_) {
    return;
  }
  uint64_t last = (address + length - 1) / kPageSize;
  if (handed_on_open_.second != 0) {
    auto [first, count] = handed_on_open_;
    if (address / kPageSize == first && last == first + count - 1) {
      handed_on_open_ = {0, 0};
      opened_runs_.emplace_back(first, count);
      mark(accessible_pages_, first, count, true);
      return;
    }
    if (!close_handed_on_open()) throw std::runtime_error("cannot close the pages at " + hex(first * kPageSize));
  }
  // Only the pages not yet open are opened, a run at a time, and each run is noted to be
  // closed again when the memory ends.
  for (uint64_t page = address / kPageSize; page <= last; ++page) {
    if (accessible_pages_[page]) continue;
    uint64_t end = page;
    while (end <= last && !accessible_pages_[end]) ++end;
    if (mprotect(base_ + page * kPageSize, (end - page) * kPageSize, PROT_READ | PROT_WRITE) != 0) {
      throw std::runtime_error("cannot open pages at " + hex(page * kPageSize));
    }
    opened_runs_.emplace_back(page, end - page);
    mark(accessible_pages_, page, end - page, true);
    page = end;
  }
}

void PhysicalMemory::reserve(uint64_t address, uint64_t length) { check_range(address, length); }

// A pointer may be followed at once, so the run handed on open is closed first; the
// module's conversion cannot throw, and a window the system will not close is no window.
uint8_t *PhysicalMemory::pointer(uint32_t address) const {
  if (!close_handed_on_open()) {
    std::fputs("capsule_sim: cannot close the pages handed on from the last memory\n", stderr);
    std::abort();
  }
  return base_ + address;
}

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
