// The 4 GiB window of a 64-bit process: one reserved mapping, so untouched pages cost
// nothing, and in guarded mode a page is opened only when something is placed or
// allocated on it.
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "sim/names.h"
#include "sim/physical_memory.h"

namespace capsule_sim {
namespace {

constexpr uint64_t kMappedSize = PhysicalMemory::kSize + PhysicalMemory::kPageSize;

}  // namespace

PhysicalMemory::PhysicalMemory(bool guarded) : guarded_(guarded), accessible_pages_(kSize / kPageSize, !guarded) {
  if (active_memory_ != nullptr) {
    throw std::logic_error("another simulated physical memory is already active");
  }
  int protection = guarded ? PROT_NONE : PROT_READ | PROT_WRITE;
  void *mapping = mmap(nullptr, kMappedSize, protection, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) {
    throw std::runtime_error(std::string("cannot reserve the 4 GiB window: ") + std::strerror(errno));
  }
  base_ = static_cast<uint8_t *>(mapping);
  if (!guarded && mprotect(base_ + kSize, kPageSize, PROT_NONE) != 0) {
    munmap(base_, kMappedSize);
    throw std::runtime_error("cannot protect the guard page above 4 GiB");
  }
  active_memory_ = this;
}

PhysicalMemory::~PhysicalMemory() {
  munmap(base_, kMappedSize);
  active_memory_ = nullptr;
}

void PhysicalMemory::make_accessible(uint64_t address, uint64_t length) {
  check_range(address, length);
  if (length == 0 || !guarded_) {
    return;
  }
  uint64_t first = address / kPageSize;
  uint64_t last = (address + length - 1) / kPageSize;
  if (mprotect(base_ + first * kPageSize, (last - first + 1) * kPageSize, PROT_READ | PROT_WRITE) != 0) {
    throw std::runtime_error("cannot open pages at " + hex(address));
  }
  for (uint64_t page = first; page <= last; ++page) {
    accessible_pages_[page] = true;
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
