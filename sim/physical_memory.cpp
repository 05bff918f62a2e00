// The 4 GiB window is one reserved mapping: untouched pages cost nothing, and in guarded
// mode a page is opened only when something is placed or allocated on it.
#include "sim/physical_memory.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "pei/physical_address.h"

namespace capsule_sim {
namespace {

PhysicalMemory *active_memory = nullptr;

constexpr uint64_t kMappedSize = PhysicalMemory::kSize + PhysicalMemory::kPageSize;

std::string hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

PhysicalMemory::PhysicalMemory(bool guarded)
    : guarded_(guarded), accessible_pages_(kSize / kPageSize, !guarded) {
  if (active_memory != nullptr) {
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
  active_memory = this;
}

PhysicalMemory::~PhysicalMemory() {
  munmap(base_, kMappedSize);
  active_memory = nullptr;
}

PhysicalMemory &PhysicalMemory::active() {
  if (active_memory == nullptr) {
    std::fputs("capsule_sim: a physical address was followed with no simulated memory active\n", stderr);
    std::abort();
  }
  return *active_memory;
}

void PhysicalMemory::check_range(uint64_t address, uint64_t length) const {
  if (length > kSize || address > kSize - length) {
    throw std::out_of_range("range " + hex(address) + "+" + hex(length) + " does not lie below 4 GiB");
  }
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

bool PhysicalMemory::is_accessible(uint64_t address, uint64_t length) const {
  if (length > kSize || address > kSize - length) {
    return false;
  }
  if (length == 0) {
    return true;
  }
  for (uint64_t page = address / kPageSize; page <= (address + length - 1) / kPageSize; ++page) {
    if (!accessible_pages_[page]) {
      return false;
    }
  }
  return true;
}

void PhysicalMemory::write(uint64_t address, std::span<const uint8_t> bytes) {
  make_accessible(address, bytes.size());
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

std::optional<uint64_t> PhysicalMemory::address_of(const void *pointer) const {
  auto byte = static_cast<const uint8_t *>(pointer);
  if (byte < base_ || byte >= base_ + kMappedSize) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(byte - base_);
}

}  // namespace capsule_sim

// The host platform's side of the module's one address-to-pointer conversion.
extern "C" VOID *PhysicalAddressToPointer(UINT32 Address) {
  return capsule_sim::PhysicalMemory::active().pointer(Address);
}
