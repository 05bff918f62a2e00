// The variable-PPI shim's PEIM file, laid out beside the module's: the file around its TE
// image, placed to run in place, and the flash image of a platform that installs only the
// newer variable PPI, with the shim's file ahead of the module's. Host-side.
#pragma once

#include <cstdint>

#include "flash/flash_image.h"
#include "flash/module_insert.h"
#include "records/variable_shim_file.h"

namespace flash {

inline constexpr char16_t variable_shim_file_ui_name[] = u"VariableShimPei";
inline constexpr char16_t variable_shim_version[] = u"1.0";
inline constexpr uint16_t variable_shim_build_number = 1;

// The shim's FFS file around a TE image: PEI dependency (EFI_PEI_READ_ONLY_VARIABLE2_PPI
// alone), a raw pad section of pad_section_size bytes when not zero, TE, user interface and
// version sections. The TE image lies where it lies in the module's file.
bytes shim_ffs(const bytes &te, uint32_t pad_section_size = 0, bool erase_polarity = true);

// The shim's file laid out to run in place with its header at file_address, as
// module_ffs_placed_at lays out the module's.
placed_module shim_ffs_placed_at(const bytes &te, uint64_t file_address, bool erase_polarity = true);

// The shim's file as the insert takes it (insert_peim_file), from its TE image.
peim_file shim_peim_file(const bytes &te);

// The flash image build_flash_image writes, with the shim's file first in the PEIM volume and
// the module's right after it, both rebased for where they lie. module_file_offset, te_offset
// and module_file are the module's; shim_file_offset and shim_te_offset the shim's.
struct flash_image_with_shim {
  flash_image image;
  uint32_t shim_file_offset = 0;
  uint32_t shim_te_offset = 0;
};
flash_image_with_shim build_flash_image_with_shim(const bytes &module_te, const bytes &shim_te,
                                                  const flash_image_options &options);

}  // namespace flash
