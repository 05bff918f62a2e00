// The Foundation's HOB list in simulated memory: a PHIT HOB, the HOBs appended after it,
// and the end HOB, which always follows the last one.
#pragma once

#include <cstdint>

#include "records/boot_mode.h"
#include "sim/physical_memory.h"
#include "sim/scenario.h"

namespace capsule_sim {

class HobList {
 public:
  // Writes the PHIT HOB and the end HOB at `address`; the list may grow to `size` bytes.
  // The PHIT describes permanent memory from `memory_bottom` to `memory_top`.
  HobList(PhysicalMemory &memory, uint32_t address, uint32_t size, uint64_t memory_bottom, uint64_t memory_top);

  uint32_t first() const { return address_; }

  // Puts a HOB of `hob_length` (as written in its header) over `placed_length` bytes
  // where the end HOB stood, zero-filled, and a new end HOB after it; 0 when it would not
  // fit.
  uint32_t append(uint16_t type, uint16_t hob_length, uint32_t placed_length);
  // True when `placed_length` more bytes, and the end HOB after them, still fit.
  bool fits(uint32_t placed_length) const;
  // A HOB a scenario places; throws when it cannot be placed.
  void insert(const HobEntry &hob);
  // The memory-allocation HOB a Foundation adds for pages it hands out; 0 when full.
  uint32_t add_memory_allocation(uint64_t base, uint64_t length, EFI_MEMORY_TYPE type);

  void set_boot_mode(EFI_BOOT_MODE mode);
  void set_free_memory_top(uint64_t top);

 private:
  void write_end_hob();

  PhysicalMemory &memory_;
  uint32_t address_;
  uint32_t size_;
  uint32_t end_hob_;
};

}  // namespace capsule_sim
