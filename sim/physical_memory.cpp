// The part of the simulated address space common to both process sizes: range checks,
// page bookkeeping and the typed reads and writes that tests and reports use.
#include "sim/physical_memory.h"

#include "records/base_types.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "pei/physical_address.h"
#include "sim/names.h"

namespace capsule_sim {

PhysicalMemory *PhysicalMemory::active_memory_ = nullptr;

PhysicalMemory &PhysicalMemory::active() {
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

}  // namespace capsule_sim

// The host platform's side of the module's one address-to-pointer conversion.
extern "C" VOID *PhysicalAddressToPointer(UINT32 Address) {
  return capsule_sim::PhysicalMemory::active().pointer(Address);
}
