// The volume's header laid out field by field, little-endian, with its checksum; the rest
// erased, and pad files wherever a file must begin further on.
#include "flash/firmware_volume_writer.h"

#include <algorithm>

#include "flash/ffs_file_writer.h"
#include "flash/text.h"
#include "records/ffs.h"

namespace flash {

using namespace layout;

volume_writer::volume_writer(const EFI_GUID &file_system, uint32_t length, uint32_t block_size, uint32_t attributes)
    : header_length_(volume_header_length),
      next_(volume_header_length),
      erased_((attributes & EFI_FVB2_ERASE_POLARITY) != 0 ? 0xFF : 0x00) {
  if (block_size == 0 || length % block_size != 0 || length < volume_header_length) {
    throw write_error("volume length " + hex(length) + " is not a multiple of its block size " + hex(block_size));
  }
  bytes_.assign(length, erased_);
  std::fill(bytes_.begin(), bytes_.begin() + volume_header_length, 0);
  put_guid(bytes_, offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid), file_system);
  put64(bytes_, offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength), length);
  put32(bytes_, offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature), EFI_FVH_SIGNATURE);
  put32(bytes_, offsetof(EFI_FIRMWARE_VOLUME_HEADER, Attributes), attributes);
  put16(bytes_, offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength), static_cast<uint16_t>(volume_header_length));
  bytes_[offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision)] = EFI_FVH_REVISION;
  put32(bytes_, FV_HEADER_FIXED_SIZE, length / block_size);
  put32(bytes_, FV_HEADER_FIXED_SIZE + 4, block_size);
  uint16_t sum = 0;
  for (uint32_t at = 0; at < volume_header_length; at += 2) {
    uint16_t word;
    std::memcpy(&word, bytes_.data() + at, sizeof word);
    sum = static_cast<uint16_t>(sum + word);
  }
  put16(bytes_, offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum), static_cast<uint16_t>(-sum));
}

uint32_t volume_writer::add(const bytes &file) {
  uint32_t offset = next_;
  if (file.size() > bytes_.size() - offset) {
    throw write_error("volume of " + hex(static_cast<uint32_t>(bytes_.size())) + " bytes is full: a file of " +
                      hex(static_cast<uint32_t>(file.size())) + " bytes does not fit at " + hex(offset));
  }
  std::copy(file.begin(), file.end(), bytes_.begin() + offset);
  next_ = std::min(align(offset + file.size(), 8), static_cast<uint32_t>(bytes_.size()));
  return offset;
}

void volume_writer::pad_to(uint32_t offset) {
  if (offset == next_) return;
  if (offset % 8 != 0 || offset < next_ + sizeof(EFI_FFS_FILE_HEADER)) {
    throw write_error("no pad file can lead from " + hex(next_) + " to " + hex(offset));
  }
  add(pad_file(offset - next_, erased_ == 0xFF));
}

void volume_writer::add_top(const bytes &file) {
  if (file.size() % 8 != 0 || file.size() > bytes_.size() - next_) {
    throw write_error("the top file of " + hex(static_cast<uint32_t>(file.size())) + " bytes cannot end the volume");
  }
  pad_to(static_cast<uint32_t>(bytes_.size() - file.size()));
  add(file);
}

void volume_writer::set_body(const bytes &body) {
  if (body.size() > bytes_.size() - header_length_) throw write_error("volume body does not fit");
  std::copy(body.begin(), body.end(), bytes_.begin() + header_length_);
  next_ = static_cast<uint32_t>(bytes_.size());
}

bytes volume_writer::finish() const { return bytes_; }

}  // namespace flash
