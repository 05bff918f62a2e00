// The TE header laid out field by field, little-endian; the conversion and the rebase read
// their input through the freestanding reader first, and the converted image is read back.
#include "flash/pe_coff_writer.h"

#include <algorithm>

#include "flash/text.h"
#include "records/pe_image.h"

namespace flash {

using namespace layout;

namespace {

FLASH_VIEW view_of(const bytes &data) { return {data.data(), static_cast<uint32_t>(data.size()), 0}; }

[[noreturn]] void fail_read(const char *what, FLASH_RESULT result) {
  throw write_error(std::string(what) + ": offset " + hex(result.Offset) + ": " + FlashProblemText(result.Problem));
}

PE_COFF_IMAGE read_pe32(const bytes &pe32) {
  if (pe32.size() > 0xFFFFFFFFu) throw write_error("PE32 image: larger than 4 GiB");
  PE_COFF_IMAGE image;
  FLASH_RESULT result = ReadPe32Image(view_of(pe32), &image);
  if (result.Problem != FlashOk) fail_read("PE32 image", result);
  return image;
}

// Debug entries name their data by file offset; in the TE image that data lies nearer.
void move_debug_file_offsets(const PE_COFF_IMAGE &image, bytes &te, uint32_t stripped_bytes) {
  uint32_t offset;
  if (image.Debug.Size == 0 || !ImageRvaToOffset(&image, image.Debug.VirtualAddress, image.Debug.Size, &offset)) {
    return;
  }
  uint32_t te_offset = offset - image.StrippedBytes + sizeof(EFI_TE_IMAGE_HEADER) - image.SectionTableOffset;
  for (uint32_t entry = 0; entry + sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY) <= image.Debug.Size;
       entry += sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY)) {
    size_t at = te_offset + entry;
    uint32_t data_size = get32(te, at + offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, SizeOfData));
    uint32_t file_offset = get32(te, at + offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, FileOffset));
    if (data_size != 0 && file_offset >= stripped_bytes) {
      put32(te, at + offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, FileOffset), file_offset - stripped_bytes);
    }
  }
}

}  // namespace

PE_COFF_IMAGE read_te(const bytes &te) {
  if (te.size() > 0xFFFFFFFFu) throw write_error("TE image: larger than 4 GiB");
  PE_COFF_IMAGE image;
  FLASH_RESULT result = ReadTeImage(view_of(te), &image);
  if (result.Problem != FlashOk) fail_read("TE image", result);
  return image;
}

bytes pe32_to_te(const bytes &pe32) {
  PE_COFF_IMAGE image = read_pe32(pe32);
  uint32_t stripped = image.SectionTableOffset;
  if (image.NumberOfSections > 0xFF || image.Subsystem > 0xFF || stripped > 0xFFFF) {
    throw write_error("PE32 image: its headers do not fit a TE header");
  }
  uint32_t table_end = stripped + image.NumberOfSections * sizeof(EFI_IMAGE_SECTION_HEADER);
  for (uint32_t index = 0; index < image.NumberOfSections; ++index) {
    IMAGE_SECTION section;
    ReadImageSection(&image, index, &section);
    if (section.SizeOfRawData != 0 && section.PointerToRawData < table_end) {
      throw write_error("PE32 image: a section's raw data lies among the headers");
    }
  }
  // The header, then the image from its section table on.
  bytes te(sizeof(EFI_TE_IMAGE_HEADER) + (pe32.size() - stripped), 0);
  put16(te, offsetof(EFI_TE_IMAGE_HEADER, Signature), EFI_TE_IMAGE_HEADER_SIGNATURE);
  put16(te, offsetof(EFI_TE_IMAGE_HEADER, Machine), image.Machine);
  te[offsetof(EFI_TE_IMAGE_HEADER, NumberOfSections)] = static_cast<uint8_t>(image.NumberOfSections);
  te[offsetof(EFI_TE_IMAGE_HEADER, Subsystem)] = static_cast<uint8_t>(image.Subsystem);
  put16(te, offsetof(EFI_TE_IMAGE_HEADER, StrippedSize), static_cast<uint16_t>(stripped));
  put32(te, offsetof(EFI_TE_IMAGE_HEADER, AddressOfEntryPoint), image.AddressOfEntryPoint);
  put32(te, offsetof(EFI_TE_IMAGE_HEADER, BaseOfCode), image.BaseOfCode);
  put64(te, offsetof(EFI_TE_IMAGE_HEADER, ImageBase), image.ImageBase);
  size_t directories = offsetof(EFI_TE_IMAGE_HEADER, DataDirectory);
  put32(te, directories, image.Relocations.VirtualAddress);
  put32(te, directories + 4, image.Relocations.Size);
  put32(te, directories + 8, image.Debug.VirtualAddress);
  put32(te, directories + 12, image.Debug.Size);
  std::copy(pe32.begin() + stripped, pe32.end(), te.begin() + sizeof(EFI_TE_IMAGE_HEADER));
  move_debug_file_offsets(image, te, stripped - static_cast<uint32_t>(sizeof(EFI_TE_IMAGE_HEADER)));
  read_te(te);
  return te;
}

bytes rebase_te(const bytes &te, uint64_t new_base) {
  PE_COFF_IMAGE image = read_te(te);
  if (new_base > 0xFFFFFFFFu) throw write_error("TE image: base " + hex(new_base) + " lies past 4 GiB");
  bytes out = te;
  uint32_t delta = static_cast<uint32_t>(new_base - image.ImageBase);
  BASE_RELOCATION_CURSOR cursor = {0, 0};
  BASE_RELOCATION relocation;
  FLASH_RESULT result;
  while ((result = NextBaseRelocation(&image, &cursor, &relocation)).Problem == FlashOk) {
    put32(out, relocation.Offset, get32(out, relocation.Offset) + delta);
  }
  put64(out, offsetof(EFI_TE_IMAGE_HEADER, ImageBase), new_base);
  return out;
}

bytes te_placed_at(const bytes &te, uint64_t header_address) {
  PE_COFF_IMAGE image = read_te(te);
  uint64_t base = TeImageBaseFor(header_address, image.StrippedSize);
  if (header_address > 0xFFFFFFFFu || base % te_base_alignment != 0) {
    uint64_t step = te_base_alignment - base % te_base_alignment;
    throw write_error("TE image: its header at " + hex(header_address) + " gives ImageBase " + hex(base) +
                      ", not on a 32-byte boundary (the next address that does is " + hex(header_address + step) +
                      ")");
  }
  return rebase_te(te, base);
}

}  // namespace flash
