// Writing a whole authenticated variable store, on the host, as a flash image holds it:
// variables in order, the rest erased. Writing one variable into a store already in flash,
// as firmware does, is the freestanding store writer's (flash/variable_store_writer).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "flash/byte_layout.h"

namespace flash {

struct variable_entry {
  std::u16string name;
  EFI_GUID vendor;
  uint32_t attributes;
  bytes data;
  uint8_t state = 0x3F;
};
bytes variable_store(uint32_t size, const std::vector<variable_entry> &variables);

}  // namespace flash
