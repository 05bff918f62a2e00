// A file's header laid out field by field, little-endian, with both checksums.
#include "flash/ffs_file_writer.h"

#include "records/ffs.h"

namespace flash {

using namespace layout;

bytes ffs_file(const ffs_file_contents &contents, bool erase_polarity) {
  if (contents.data.size() > FFS_SIZE_EXTENDED - sizeof(EFI_FFS_FILE_HEADER)) {
    throw write_error("FFS file larger than 16 MiB");
  }
  bytes out(sizeof(EFI_FFS_FILE_HEADER), 0);
  put_guid(out, offsetof(EFI_FFS_FILE_HEADER, Name), contents.name);
  out[offsetof(EFI_FFS_FILE_HEADER, Type)] = contents.type;
  out[offsetof(EFI_FFS_FILE_HEADER, Attributes)] = contents.attributes;
  put24(out, offsetof(EFI_FFS_FILE_HEADER, Size), static_cast<uint32_t>(out.size() + contents.data.size()));
  // The header checksum is taken with State and the file checksum at zero.
  out[offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck)] = static_cast<uint8_t>(-sum8(out.data(), out.size()));
  out[offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck) + 1] =
      (contents.attributes & FFS_ATTRIB_CHECKSUM) != 0
          ? static_cast<uint8_t>(-sum8(contents.data.data(), contents.data.size()))
          : FFS_FIXED_CHECKSUM;
  uint8_t state = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;
  out[offsetof(EFI_FFS_FILE_HEADER, State)] = erase_polarity ? static_cast<uint8_t>(~state) : state;
  append(out, contents.data);
  return out;
}

bytes pad_file(uint32_t size, bool erase_polarity) {
  if (size < sizeof(EFI_FFS_FILE_HEADER)) throw write_error("pad file smaller than its header");
  EFI_GUID all_ones;
  std::memset(&all_ones, 0xFF, sizeof all_ones);
  bytes data(size - sizeof(EFI_FFS_FILE_HEADER), erase_polarity ? 0xFF : 0x00);
  return ffs_file({all_ones, EFI_FV_FILETYPE_FFS_PAD, 0, data}, erase_polarity);
}

}  // namespace flash
