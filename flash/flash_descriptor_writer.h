// Writing the image of a whole SPI flash chip, on the host: a flash descriptor in its first
// 4 KiB, a management engine region of erased bytes after it (when asked for), and the BIOS
// region at the top of the chip holding `bios`, the flash image that ends at 4 GiB.
#pragma once

#include <cstdint>
#include <vector>

#include "flash/byte_layout.h"

namespace flash {

struct chip_image_options {
  uint32_t size = 0x100000;
  bool signature_at_zero = false;  // as the oldest chipsets place it; else at 0x10
  uint8_t region_count = 0;        // NR, FLMAP0 bits 26:24, as written
  bool management_engine = true;
};
struct chip_image {
  bytes image;
  uint32_t bios_offset = 0;
  uint32_t me_offset = 0;  // 0 when there is no such region
  std::vector<uint32_t> region_registers;  // FLREG0 to FLREG4, as written
};
chip_image build_chip_image(const bytes &bios, const chip_image_options &options);

}  // namespace flash
