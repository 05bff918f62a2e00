// The descriptor laid out as the reader (flash/flash_descriptor_reader) reads it: the
// signature, FLMAP0, and the region section, little-endian, the rest of the chip erased.
#include "flash/flash_descriptor_writer.h"

#include <algorithm>

#include "flash/text.h"

namespace flash {

using namespace layout;

chip_image build_chip_image(const bytes &bios, const chip_image_options &options) {
  constexpr uint32_t unit = 0x1000;
  constexpr uint32_t region_section = 0x40;  // FRBA
  constexpr uint32_t component_section = 0x30;  // FCBA
  constexpr uint32_t registers = 16;         // as later chipsets hold them; unused ones 0x7FFF
  constexpr uint32_t unused = 0x00007FFF;    // base above limit
  if (bios.empty() || bios.size() % unit != 0 || options.size % unit != 0 || bios.size() > options.size - 2 * unit) {
    throw write_error("chip image: a BIOS region of " + hex(bios.size()) + " bytes does not fit a chip of " +
                      hex(options.size) + " bytes in 4 KiB units after the descriptor and a region beside it");
  }
  if (options.region_count > 7) throw write_error("chip image: NR is a 3-bit field");
  chip_image out;
  out.image.assign(options.size, 0xFF);
  out.bios_offset = options.size - static_cast<uint32_t>(bios.size());
  auto region = [](uint32_t base, uint32_t end) { return ((end / unit - 1) << 16) | (base / unit); };
  out.region_registers = {region(0, unit), region(out.bios_offset, options.size), unused, unused, unused};
  if (options.management_engine) {
    out.me_offset = unit;
    out.region_registers[2] = region(unit, out.bios_offset);
  }
  uint32_t signature = options.signature_at_zero ? 0 : 0x10;
  put32(out.image, signature, 0x0FF0A55A);
  put32(out.image, signature + 4,
        static_cast<uint32_t>(options.region_count) << 24 | (region_section / 16) << 16 | component_section / 16);
  put32(out.image, signature + 8, 0);   // FLMAP1
  put32(out.image, signature + 12, 0);  // FLMAP2
  for (uint32_t index = 0; index < registers; ++index) {
    put32(out.image, region_section + 4 * index, index < out.region_registers.size() ? out.region_registers[index] : unused);
  }
  put32(out.image, 0xEFC, 0);  // FLUMAP1: no VSCC table entries
  std::copy(bios.begin(), bios.end(), out.image.begin() + out.bios_offset);
  return out;
}

}  // namespace flash
