// The images the module ships in, built from its TE image by the writers of each format: the
// module's FFS file, alone or laid out to run in place, and the whole flash image that holds
// it (the NV-data volume with the variable store, the PEIM volume, the Volume Top File), whole
// or on two pflash units.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "flash/byte_layout.h"
#include "flash/variable_store_image.h"

namespace flash {

inline constexpr char16_t capsule_handoff_file_ui_name[] = u"CapsuleHandoffPei";
inline constexpr char16_t capsule_handoff_version[] = u"1.0";
inline constexpr uint16_t capsule_handoff_build_number = 1;

// The module's FFS file around a TE image: PEI dependency (the memory-discovered PPI alone),
// TE, user interface and version sections; a raw pad section of pad_section_size bytes
// before the TE section, when not zero, puts the TE image where its base is aligned.
bytes module_ffs(const bytes &te, uint32_t pad_section_size = 0, bool erase_polarity = true);
// Offset of the TE image in the module's FFS file.
uint32_t module_ffs_te_offset(uint32_t pad_section_size = 0);

// The module's FFS file laid out to run in place with its header at file_address (an 8-byte
// boundary, as a file in a volume lies): a raw pad section before the TE section where the
// TE header needs moving, and the TE rebased for where it then lies.
struct placed_module {
  bytes file;
  uint32_t pad_section_size = 0;
  uint32_t te_offset = 0;  // of the TE header, in the file
  uint64_t te_address = 0;
};
placed_module module_ffs_placed_at(const bytes &te, uint64_t file_address, bool erase_polarity = true);

// The flash image: an NV-data volume with the variable store, the PEIM volume with the
// module's file and any extra files, and a last volume ending with the Volume Top File.
struct flash_image_options {
  std::optional<uint64_t> base;  // default: the image ends at 4 GiB
  uint64_t capsule_update_data = 0x00010000;
  // What the variable store holds instead of "CapsuleUpdateData" = capsule_update_data.
  std::optional<std::vector<variable_entry>> variables;
  // A whole store, as another image holds it, instead of one written from `variables`: at
  // most flash_image_store_size() bytes, the rest of the volume erased.
  std::optional<bytes> store;
  std::vector<bytes> extra_files;         // FFS files for the PEIM volume, beside the module's
  std::optional<bytes> top_file_payload;  // default: a jump to itself at 0xFFFFFFF0
};

struct flash_image {
  bytes image;
  uint64_t base = 0;
  uint32_t nv_volume_offset = 0;
  uint32_t peim_volume_offset = 0;
  uint32_t top_volume_offset = 0;
  uint32_t module_file_offset = 0;  // in the image
  uint32_t te_offset = 0;           // of the TE header, in the image
  bytes module_file;                // as placed, with the TE rebased
};

inline constexpr uint32_t volume_granule = 0x10000;  // every volume a multiple of 64 KiB
bytes default_top_file_payload();
flash_image build_flash_image(const bytes &te, const flash_image_options &options);
// The bytes the flash image's NV-data volume holds for its store.
uint32_t flash_image_store_size();

// The flash image on two pflash units, for a machine whose variable store lies on a writable
// chip of its own: the NV-data volume, the store's unit, and the rest, the code's (read-only).
struct flash_image_units {
  bytes code;
  bytes store;
};
flash_image_units pflash_units(const flash_image &image);

}  // namespace flash
