// Writing FFS files, on the host: a file around its data, and the pad file.
#pragma once

#include <cstdint>

#include "flash/byte_layout.h"

namespace flash {

// FFS files, written in state header-valid and data-valid under the given erase polarity.
// With FFS_ATTRIB_CHECKSUM the data is summed; without it the file checksum is 0xAA.
struct ffs_file_contents {
  EFI_GUID name;
  uint8_t type;
  uint8_t attributes = 0;
  bytes data;
};
bytes ffs_file(const ffs_file_contents &contents, bool erase_polarity = true);
bytes pad_file(uint32_t size, bool erase_polarity = true);

}  // namespace flash
