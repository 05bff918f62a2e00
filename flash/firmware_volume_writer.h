// Writing a firmware volume, on the host: the header and its block map, then the files one
// by one, or raw bytes for a volume that holds none.
#pragma once

#include <cstdint>

#include "flash/byte_layout.h"
#include "records/firmware_volume.h"

namespace flash {

// What a volume holds: the volume attributes of a read-only volume firmware maps in place.
inline constexpr uint32_t default_volume_attributes =
    EFI_FVB2_READ_DISABLED_CAP | EFI_FVB2_READ_ENABLED_CAP | EFI_FVB2_READ_STATUS | EFI_FVB2_WRITE_DISABLED_CAP |
    EFI_FVB2_WRITE_ENABLED_CAP | EFI_FVB2_WRITE_STATUS | EFI_FVB2_LOCK_CAP | EFI_FVB2_LOCK_STATUS |
    EFI_FVB2_STICKY_WRITE | EFI_FVB2_MEMORY_MAPPED | EFI_FVB2_ERASE_POLARITY | EFI_FVB2_READ_LOCK_CAP |
    EFI_FVB2_READ_LOCK_STATUS | EFI_FVB2_WRITE_LOCK_CAP | EFI_FVB2_WRITE_LOCK_STATUS | EFI_FVB2_ALIGNMENT_8;

// The header this writer lays out: the fixed part and a block map of one entry and its end.
inline constexpr uint32_t volume_header_length = FV_HEADER_FIXED_SIZE + 2 * sizeof(EFI_FV_BLOCK_MAP_ENTRY);

// A firmware volume filled file by file, each at an 8-byte boundary.
class volume_writer {
 public:
  volume_writer(const EFI_GUID &file_system, uint32_t length, uint32_t block_size = 0x1000,
                uint32_t attributes = default_volume_attributes);
  uint32_t header_length() const { return header_length_; }
  // Where the next file goes, as an offset in the volume.
  uint32_t next_offset() const { return next_; }
  // Adds a file at next_offset() and returns its offset.
  uint32_t add(const bytes &file);
  // A pad file so that the next file begins at offset (next_offset() itself, or at least a
  // pad file's header further on, at an 8-byte boundary).
  void pad_to(uint32_t offset);
  // The file that ends at the top of the volume, with a pad file before it.
  void add_top(const bytes &file);
  // Raw bytes at the header's end, for a volume that holds no files (the NV-data store).
  void set_body(const bytes &body);
  bytes finish() const;

 private:
  bytes bytes_;
  uint32_t header_length_;
  uint32_t next_;
  uint8_t erased_;
};

}  // namespace flash
