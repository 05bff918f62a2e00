// The simulated 32-bit physical address space: a full 4 GiB window, sparse, followed by
// one inaccessible guard page so that any access past the top faults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace capsule_sim {

class PhysicalMemory {
 public:
  static constexpr uint64_t kSize = 0x100000000ull;
  static constexpr uint32_t kPageSize = 0x1000;

  // In guarded memory every page that nothing placed or allocated is inaccessible, so a
  // stray access faults at once instead of reading zeros. Only one window may be active
  // at a time: it is the one PhysicalAddressToPointer resolves into.
  explicit PhysicalMemory(bool guarded);
  ~PhysicalMemory();
  PhysicalMemory(const PhysicalMemory &) = delete;
  PhysicalMemory &operator=(const PhysicalMemory &) = delete;

  static PhysicalMemory &active();

  bool guarded() const { return guarded_; }

  // Makes the pages covering [address, address + length) usable; throws std::out_of_range
  // for a range that does not lie whole below 4 GiB.
  void make_accessible(uint64_t address, uint64_t length);
  bool is_accessible(uint64_t address, uint64_t length) const;

  void write(uint64_t address, std::span<const uint8_t> bytes);
  std::vector<uint8_t> read(uint64_t address, uint64_t length) const;
  uint64_t read64(uint64_t address) const;
  uint16_t read16(uint64_t address) const;
  void write16(uint64_t address, uint16_t value);
  void write64(uint64_t address, uint64_t value);

  uint8_t *pointer(uint32_t address) const { return base_ + address; }
  // The physical address of a host pointer into the window (the guard page included).
  std::optional<uint64_t> address_of(const void *pointer) const;

 private:
  void check_range(uint64_t address, uint64_t length) const;

  uint8_t *base_ = nullptr;
  bool guarded_;
  std::vector<bool> accessible_pages_;
};

}  // namespace capsule_sim
