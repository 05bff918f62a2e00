// Small inputs for the flash readers' tests: a PE32 image made by hand, a volume of two
// files, and the helpers that keep a damaged input's other checksums right, so that each
// case shows the one fault it was given.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "flash/flash_view.h"
#include "flash/dependency_writer.h"
#include "flash/ffs_file_writer.h"
#include "flash/ffs_section_writer.h"
#include "flash/firmware_volume_writer.h"
#include "records/dependency.h"
#include "records/ffs.h"
#include "records/firmware_volume.h"
#include "records/pe_image.h"

namespace flash_test {

using flash::bytes;

inline FLASH_VIEW view_of(const bytes &data, uint32_t origin = 0) {
  return {data.data(), static_cast<uint32_t>(data.size()), origin};
}

inline uint16_t get16(const bytes &in, size_t at) {
  uint16_t value;
  std::memcpy(&value, &in.at(at + 1) - 1, sizeof value);
  return value;
}
inline uint32_t get32(const bytes &in, size_t at) {
  uint32_t value;
  std::memcpy(&value, &in.at(at + 3) - 3, sizeof value);
  return value;
}
inline uint64_t get64(const bytes &in, size_t at) {
  uint64_t value;
  std::memcpy(&value, &in.at(at + 7) - 7, sizeof value);
  return value;
}
inline void put16(bytes &out, size_t at, uint16_t value) { std::memcpy(&out.at(at + 1) - 1, &value, sizeof value); }
inline void put32(bytes &out, size_t at, uint32_t value) { std::memcpy(&out.at(at + 3) - 3, &value, sizeof value); }
inline void put64(bytes &out, size_t at, uint64_t value) { std::memcpy(&out.at(at + 7) - 7, &value, sizeof value); }
inline void put24(bytes &out, size_t at, uint32_t value) {
  out.at(at) = static_cast<uint8_t>(value);
  out.at(at + 1) = static_cast<uint8_t>(value >> 8);
  out.at(at + 2) = static_cast<uint8_t>(value >> 16);
}

// The volume header checksum of the volume at `at`, made right again after a change.
inline void fix_volume_checksum(bytes &image, size_t at = 0) {
  size_t checksum = at + offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum);
  put16(image, checksum, 0);
  uint16_t sum = 0;
  uint16_t length = get16(image, at + offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength));
  for (size_t offset = 0; offset < length; offset += 2) sum = static_cast<uint16_t>(sum + get16(image, at + offset));
  put16(image, checksum, static_cast<uint16_t>(-sum));
}

// The header checksum of the file at `at`: State and the file checksum count as zero.
inline void fix_file_header_checksum(bytes &image, size_t at, size_t header_size = sizeof(EFI_FFS_FILE_HEADER)) {
  size_t checksum = at + offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck);
  image.at(checksum) = 0;
  uint8_t sum = 0;
  for (size_t offset = 0; offset < header_size; ++offset) {
    if (offset != offsetof(EFI_FFS_FILE_HEADER, State) && offset != offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck) + 1)
      sum = static_cast<uint8_t>(sum + image.at(at + offset));
  }
  image.at(checksum) = static_cast<uint8_t>(-sum);
}

// The same file with an EFI_FFS_FILE_HEADER2, as a volume of the third file system holds a
// large one: 32 bytes, the large-file attribute, Size zero and the 64-bit ExtendedSize.
inline bytes as_large_file(const bytes &file) {
  bytes large(file.begin(), file.begin() + sizeof(EFI_FFS_FILE_HEADER));
  large.insert(large.end(), 8, 0);
  large.insert(large.end(), file.begin() + sizeof(EFI_FFS_FILE_HEADER), file.end());
  large[offsetof(EFI_FFS_FILE_HEADER, Attributes)] |= FFS_ATTRIB_LARGE_FILE;
  put24(large, offsetof(EFI_FFS_FILE_HEADER, Size), 0);
  put64(large, offsetof(EFI_FFS_FILE_HEADER2, ExtendedSize), large.size());
  fix_file_header_checksum(large, 0, sizeof(EFI_FFS_FILE_HEADER2));
  return large;
}

// The data checksum of the file at `at`, which has FFS_ATTRIB_CHECKSUM, made right again.
inline void fix_file_data_checksum(bytes &image, size_t at) {
  uint32_t size = get32(image, at + offsetof(EFI_FFS_FILE_HEADER, Size)) & 0xFFFFFF;
  uint8_t sum = 0;
  for (size_t offset = sizeof(EFI_FFS_FILE_HEADER); offset < size; ++offset)
    sum = static_cast<uint8_t>(sum + image.at(at + offset));
  image.at(at + offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck) + 1) = static_cast<uint8_t>(-sum);
}

// A PE32 image of three sections, as a linker lays one out for running in place: section
// and file alignment 32, headers up to 0x1C0, .text with two absolute addresses that the
// one relocation block fixes up, .rdata with a debug entry and its data, .reloc.
struct TinyPe32 {
  static constexpr uint32_t pe = 0x40;
  static constexpr uint32_t optional = pe + 24;
  static constexpr uint32_t section_table = optional + sizeof(EFI_IMAGE_OPTIONAL_HEADER32);  // 0x138
  static constexpr uint32_t image_base = 0x10000;
  static constexpr uint32_t text = 0x1C0;
  static constexpr uint32_t rdata = 0x200;
  static constexpr uint32_t reloc = 0x240;
  static constexpr uint32_t size_of_image = 0x260;
  static constexpr uint32_t entry = text + 4;
  static constexpr uint32_t fixups[2] = {text + 0x10, text + 0x20};
  static constexpr uint32_t debug_data = rdata + 0x20;
  static constexpr uint32_t relocation_block_size = 16;

  static bytes build() {
    bytes out(size_of_image, 0);
    put16(out, 0, EFI_IMAGE_DOS_SIGNATURE);
    put32(out, EFI_IMAGE_DOS_LFANEW_OFFSET, pe);
    put32(out, pe, EFI_IMAGE_NT_SIGNATURE);
    put16(out, pe + 4 + offsetof(EFI_IMAGE_FILE_HEADER, Machine), IMAGE_FILE_MACHINE_I386);
    put16(out, pe + 4 + offsetof(EFI_IMAGE_FILE_HEADER, NumberOfSections), 3);
    put16(out, pe + 4 + offsetof(EFI_IMAGE_FILE_HEADER, SizeOfOptionalHeader), sizeof(EFI_IMAGE_OPTIONAL_HEADER32));
    put16(out, optional, EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC);
    put32(out, optional + offsetof(EFI_IMAGE_OPTIONAL_HEADER32, AddressOfEntryPoint), entry);
    put32(out, optional + offsetof(EFI_IMAGE_OPTIONAL_HEADER32, BaseOfCode), text);
    put32(out, optional + offsetof(EFI_IMAGE_OPTIONAL_HEADER32, ImageBase), image_base);
    put32(out, optional + offsetof(EFI_IMAGE_OPTIONAL_HEADER32, SectionAlignment), 32);
    put32(out, optional + offsetof(EFI_IMAGE_OPTIONAL_HEADER32, FileAlignment), 32);
    put32(out, optional + offsetof(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfImage), size_of_image);
    put32(out, optional + offsetof(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfHeaders), text);
    put16(out, optional + offsetof(EFI_IMAGE_OPTIONAL_HEADER32, Subsystem), 0x0B);
    put32(out, optional + offsetof(EFI_IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes), 16);
    put32(out, directory(EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC), reloc);
    put32(out, directory(EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC) + 4, relocation_block_size);
    put32(out, directory(EFI_IMAGE_DIRECTORY_ENTRY_DEBUG), rdata);
    put32(out, directory(EFI_IMAGE_DIRECTORY_ENTRY_DEBUG) + 4, sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY));
    add_section(out, 0, ".text", text, 0x40, 0x60000020);
    add_section(out, 1, ".rdata", rdata, 0x40, 0x40000040);
    add_section(out, 2, ".reloc", reloc, 0x20, 0x42000040);
    for (uint32_t at = text; at < text + 0x40; ++at) out[at] = static_cast<uint8_t>(0x90 + at);
    put32(out, fixups[0], image_base + rdata);
    put32(out, fixups[1], image_base + rdata + 0x10);
    size_t debug = rdata;
    put32(out, debug + offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, Type), 2);
    put32(out, debug + offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, SizeOfData), 0x10);
    put32(out, debug + offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, RVA), debug_data);
    put32(out, debug + offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, FileOffset), debug_data);
    put32(out, reloc, text);
    put32(out, reloc + 4, relocation_block_size);
    put16(out, reloc + 8, static_cast<uint16_t>(EFI_IMAGE_REL_BASED_HIGHLOW << 12 | (fixups[0] - text)));
    put16(out, reloc + 10, static_cast<uint16_t>(EFI_IMAGE_REL_BASED_HIGHLOW << 12 | (fixups[1] - text)));
    return out;
  }

  static size_t directory(uint32_t index) {
    return optional + offsetof(EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory) + 8 * index;
  }
  static size_t section(uint32_t index) { return section_table + sizeof(EFI_IMAGE_SECTION_HEADER) * index; }

 private:
  static void add_section(bytes &out, uint32_t index, const char *name, uint32_t address, uint32_t size,
                          uint32_t characteristics) {
    size_t at = section(index);
    std::memcpy(&out[at], name, std::strlen(name));
    put32(out, at + offsetof(EFI_IMAGE_SECTION_HEADER, VirtualSize), size);
    put32(out, at + offsetof(EFI_IMAGE_SECTION_HEADER, VirtualAddress), address);
    put32(out, at + offsetof(EFI_IMAGE_SECTION_HEADER, SizeOfRawData), size);
    put32(out, at + offsetof(EFI_IMAGE_SECTION_HEADER, PointerToRawData), address);
    put32(out, at + offsetof(EFI_IMAGE_SECTION_HEADER, Characteristics), characteristics);
  }
};

constexpr EFI_GUID kFileA = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr EFI_GUID kFileB = {0x66666666, 0x7777, 0x8888, {0x99, 0x99, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}};

// A volume of 0x1000 bytes in blocks of 0x200, erase polarity 1: at 0x48 a PEIM file with
// the checksum attribute (a dependency section and a raw section), after it a raw file
// without it; the rest is free.
struct TwoFileVolume {
  static constexpr uint32_t length = 0x1000;
  static constexpr uint32_t file_a = 0x48;
  static bytes file_a_data() {
    return flash::join_sections(
        {flash::section(EFI_SECTION_PEI_DEPEX, flash::pei_dependency_push(EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID)),
         flash::section(EFI_SECTION_RAW, bytes{1, 2, 3, 4, 5})});
  }
  static uint32_t file_b() {
    return file_a + ((static_cast<uint32_t>(sizeof(EFI_FFS_FILE_HEADER) + file_a_data().size()) + 7) & ~7u);
  }
  static bytes build(uint32_t attributes = flash::default_volume_attributes) {
    bool polarity = (attributes & EFI_FVB2_ERASE_POLARITY) != 0;
    flash::volume_writer volume(EFI_FIRMWARE_FILE_SYSTEM2_GUID, length, 0x200, attributes);
    volume.add(flash::ffs_file({kFileA, EFI_FV_FILETYPE_PEIM, FFS_ATTRIB_CHECKSUM, file_a_data()}, polarity));
    volume.add(flash::ffs_file({kFileB, EFI_FV_FILETYPE_RAW, 0, bytes(13, 0x5C)}, polarity));
    return volume.finish();
  }
};

}  // namespace flash_test
