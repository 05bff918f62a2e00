// The writers: each record laid out field by field, little-endian, with its checksum; the
// TE conversion and rebase read their input through the freestanding readers first.
#include "flash/writer.h"

#include <algorithm>
#include <cstring>

#include "flash/pe_coff.h"
#include "flash/text.h"
#include "records/capsule_update_variable.h"
#include "records/dependency.h"
#include "records/pe_image.h"
#include "records/variable_store.h"

namespace flash {
namespace {

// Builds flash contents in memory from the inside out: a PE32 image becomes a TE image, which goes
// into sections, the sections into an FFS file, files into volumes, and three volumes into one
// image that can then fill the top of a chip. Code runs where it lies in flash, so the TE base
// depends on its final address. build_flash_image therefore settles the volume sizes and the flash
// base first, and only then has module_ffs_placed_at pad and rebase the TE image. Input that is
// refused ends in a write_error.
constexpr uint32_t volume_header_length = FV_HEADER_FIXED_SIZE + 2 * sizeof(EFI_FV_BLOCK_MAP_ENTRY);

// The put and get helpers copy host-order bytes, so the result is little-endian on a little-endian
// host. memcpy lets `at` be unaligned. None of them checks bounds: the caller must have sized the
// buffer.
void put16(bytes &out, size_t at, uint16_t value) { std::memcpy(out.data() + at, &value, sizeof value); }
void put32(bytes &out, size_t at, uint32_t value) { std::memcpy(out.data() + at, &value, sizeof value); }
void put64(bytes &out, size_t at, uint64_t value) { std::memcpy(out.data() + at, &value, sizeof value); }
void put_guid(bytes &out, size_t at, const EFI_GUID &guid) { std::memcpy(out.data() + at, &guid, sizeof guid); }
void put24(bytes &out, size_t at, uint32_t value) {
  out[at] = static_cast<uint8_t>(value);
  out[at + 1] = static_cast<uint8_t>(value >> 8);
  out[at + 2] = static_cast<uint8_t>(value >> 16);
}
uint32_t get32(const bytes &in, size_t at) {
  uint32_t value;
  std::memcpy(&value, in.data() + at, sizeof value);
  return value;
}

void append(bytes &out, const bytes &more) { out.insert(out.end(), more.begin(), more.end()); }

// Low byte first, then a two-byte zero that counts in the size: "A" gives 41 00 00 00, and an
// empty string still gives two bytes.
bytes utf16z(const std::u16string &text) {
  bytes out;
  for (char16_t c : text) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// Rounds up; the mask works only for a power of two. For 13 and 8: 13 + 7 = 20, with the low three
// bits cleared 16. A value already aligned stays as it is.
uint32_t align(uint64_t value, uint32_t alignment) {
  return static_cast<uint32_t>((value + alignment - 1) & ~static_cast<uint64_t>(alignment - 1));
}

// Sum modulo 256. Storing its negative in a byte that was zero while summing makes the whole range
// add up to zero.
uint8_t sum8(const uint8_t *data, size_t size) {
  uint8_t sum = 0;
  for (size_t i = 0; i < size; ++i) sum = static_cast<uint8_t>(sum + data[i]);
  return sum;
}

// The view borrows the vector's storage, so the vector must outlive it and must not be resized
// meanwhile. The size is cut to 32 bits, which is why read_pe32 and read_te refuse larger input
// before they call this.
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

PE_COFF_IMAGE read_te(const bytes &te) {
  if (te.size() > 0xFFFFFFFFu) throw write_error("TE image: larger than 4 GiB");
  PE_COFF_IMAGE image;
  FLASH_RESULT result = ReadTeImage(view_of(te), &image);
  if (result.Problem != FlashOk) fail_read("TE image", result);
  return image;
}

// Debug entries name their data by file offset; in the TE image that data lies nearer.
void move_debug_file_offsets(const PE_COFF_IMAGE &image, bytes &te, uint32_t stripped_bytes) {
  uint32_t offset;
  // An image without a debug directory, or with one whose address maps to no file offset, is left
  // as it is; this is not an error.
  if (image.Debug.Size == 0 || !ImageRvaToOffset(&image, image.Debug.VirtualAddress, image.Debug.Size, &offset)) {
    return;
  }
  // The section table sits at SectionTableOffset in the PE32 file but right after the TE header in
  // the TE image, so a file offset moves down by that difference. The directory is patched in
  // `te`, not in the input.
  uint32_t te_offset = offset - image.StrippedBytes + sizeof(EFI_TE_IMAGE_HEADER) - image.SectionTableOffset;
  // Only whole entries are visited; a shorter remainder at the end of the directory is left alone.
  for (uint32_t entry = 0; entry + sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY) <= image.Debug.Size;
       entry += sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY)) {
    size_t at = te_offset + entry;
    uint32_t data_size = get32(te, at + offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, SizeOfData));
    uint32_t file_offset = get32(te, at + offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, FileOffset));
    // An entry without data, or with an offset below the amount removed, keeps its FileOffset,
    // since subtracting would wrap below zero. With 0x190 bytes removed, 0x600 becomes 0x470.
    if (data_size != 0 && file_offset >= stripped_bytes) {
      put32(te, at + offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, FileOffset), file_offset - stripped_bytes);
    }
  }
}

// With the 24-byte file header, a 13-byte payload makes 37 bytes and gets 3 bytes of padding in
// front to reach 40; a 16-byte payload already makes 40 and gets none.
bytes volume_top_file(const bytes &payload) {
  // A raw file whose last byte is the volume's last: front padding keeps its size a
  // multiple of 8, so that it can end exactly at the top.
  bytes data(align(sizeof(EFI_FFS_FILE_HEADER) + payload.size(), 8) - sizeof(EFI_FFS_FILE_HEADER) - payload.size(), 0);
  append(data, payload);
  return ffs_file({EFI_FFS_VOLUME_TOP_FILE_GUID, EFI_FV_FILETYPE_RAW, 0, data});
}

}  // namespace

bytes section(uint8_t type, const bytes &body) {
  // The all-ones 24-bit size is the marker for an extended header, so a section whose total would
  // equal that value must also take the longer form.
  bool extended = body.size() + sizeof(EFI_COMMON_SECTION_HEADER) >= FFS_SIZE_EXTENDED;
  size_t header = extended ? sizeof(EFI_COMMON_SECTION_HEADER2) : sizeof(EFI_COMMON_SECTION_HEADER);
  if (body.size() > 0xFFFFFFFFu - header) throw write_error("section larger than 4 GiB");
  bytes out(header);
  // Both size fields count the header as well as the body. In the extended form the 24-bit field
  // holds only the marker and the real size goes into ExtendedSize.
  put24(out, 0, extended ? FFS_SIZE_EXTENDED : static_cast<uint32_t>(header + body.size()));
  out[offsetof(EFI_COMMON_SECTION_HEADER, Type)] = type;
  if (extended)
    put32(out, offsetof(EFI_COMMON_SECTION_HEADER2, ExtendedSize), static_cast<uint32_t>(header + body.size()));
  append(out, body);
  return out;
}

// One opcode byte, 16 GUID bytes and the closing opcode: 18 bytes whatever the GUID, which
// module_ffs_te_offset relies on.
bytes pei_dependency_push(const EFI_GUID &ppi) {
  bytes out(1 + sizeof(EFI_GUID) + 1);
  out[0] = EFI_DEP_PUSH;
  put_guid(out, 1, ppi);
  out[1 + sizeof(EFI_GUID)] = EFI_DEP_END;
  return out;
}

bytes user_interface_section(const std::u16string &name) { return section(EFI_SECTION_USER_INTERFACE, utf16z(name)); }

bytes version_section(uint16_t build_number, const std::u16string &version) {
  bytes body(sizeof(EFI_VERSION_SECTION_BODY));
  put16(body, 0, build_number);
  append(body, utf16z(version));
  return section(EFI_SECTION_VERSION, body);
}

bytes join_sections(const std::vector<bytes> &sections) {
  bytes out;
  for (const bytes &one : sections) {
    // Padding goes before a section, not after it, so the last one ends the data without filler.
    // Offsets count from the start of the joined data; they stay aligned in the file because the
    // 24-byte FFS header is itself a multiple of 4.
    out.resize(align(out.size(), 4), 0);
    append(out, one);
  }
  return out;
}

bytes ffs_file(const ffs_file_contents &contents, bool erase_polarity) {
  // Only the short header with its 24-bit size is written here, so header and data together may
  // reach FFS_SIZE_EXTENDED but not pass it.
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
  // Set after the header has been summed; a file checksum already in place would be counted in the
  // header checksum and spoil it.
  out[offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck) + 1] =
      (contents.attributes & FFS_ATTRIB_CHECKSUM) != 0
          ? static_cast<uint8_t>(-sum8(contents.data.data(), contents.data.size()))
          : FFS_FIXED_CHECKSUM;
  // The three state bits make 0x07. Where erased flash reads as ones, a set state is a cleared
  // bit, so the stored byte is the inverse, 0xF8. It is written last because the header sum takes
  // State as zero.
  uint8_t state = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;
  out[offsetof(EFI_FFS_FILE_HEADER, State)] = erase_polarity ? static_cast<uint8_t>(~state) : state;
  append(out, contents.data);
  return out;
}

// `size` is the whole file, header included, so 24 gives a pad file without data. The filler has
// the erased value. Sizes beyond what ffs_file accepts are refused there, which also limits the
// gap pad_to can bridge.
bytes pad_file(uint32_t size, bool erase_polarity) {
  if (size < sizeof(EFI_FFS_FILE_HEADER)) throw write_error("pad file smaller than its header");
  EFI_GUID all_ones;
  std::memset(&all_ones, 0xFF, sizeof all_ones);
  bytes data(size - sizeof(EFI_FFS_FILE_HEADER), erase_polarity ? 0xFF : 0x00);
  return ffs_file({all_ones, EFI_FV_FILETYPE_FFS_PAD, 0, data}, erase_polarity);
}

volume_writer::volume_writer(const EFI_GUID &file_system, uint32_t length, uint32_t block_size, uint32_t attributes)
    : header_length_(volume_header_length),
      next_(volume_header_length),
      erased_((attributes & EFI_FVB2_ERASE_POLARITY) != 0 ? 0xFF : 0x00) {
  // The zero test comes first because the remainder would otherwise divide by zero.
  if (block_size == 0 || length % block_size != 0 || length < volume_header_length) {
    throw write_error("volume length " + hex(length) + " is not a multiple of its block size " + hex(block_size));
  }
  bytes_.assign(length, erased_);
  // The header starts from zeros, not from the erased value: fields not set below must read as
  // zero, and so must the Checksum field while the words are summed.
  std::fill(bytes_.begin(), bytes_.begin() + volume_header_length, 0);
  put_guid(bytes_, offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid), file_system);
  put64(bytes_, offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength), length);
  put32(bytes_, offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature), EFI_FVH_SIGNATURE);
  put32(bytes_, offsetof(EFI_FIRMWARE_VOLUME_HEADER, Attributes), attributes);
  put16(bytes_, offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength), static_cast<uint16_t>(volume_header_length));
  bytes_[offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision)] = EFI_FVH_REVISION;
  // The block map has one run, the block count and then the block size. The second entry stays
  // zero and ends the map, which is why volume_header_length counts two entries.
  put32(bytes_, FV_HEADER_FIXED_SIZE, length / block_size);
  put32(bytes_, FV_HEADER_FIXED_SIZE + 4, block_size);
  uint16_t sum = 0;
  for (uint32_t at = 0; at < volume_header_length; at += 2) {
    uint16_t word;
    std::memcpy(&word, bytes_.data() + at, sizeof word);
    sum = static_cast<uint16_t>(sum + word);
  }
  // Comes after every other header field, since a later change would break the rule that the
  // header's 16-bit words add up to zero.
  put16(bytes_, offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum), static_cast<uint16_t>(-sum));
}

// `next_` never passes the volume's end, so the room left cannot wrap below zero. The file is
// copied as it is, without a look at its header.
uint32_t volume_writer::add(const bytes &file) {
  uint32_t offset = next_;
  if (file.size() > bytes_.size() - offset) {
    throw write_error("volume of " + hex(static_cast<uint32_t>(bytes_.size())) + " bytes is full: a file of " +
                      hex(static_cast<uint32_t>(file.size())) + " bytes does not fit at " + hex(offset));
  }
  std::copy(file.begin(), file.end(), bytes_.begin() + offset);
  // Bytes skipped to reach the next boundary keep their erased value. The limit matters when the
  // length is no multiple of 8: in a volume of 100 bytes, a 25-byte file at 72 ends at 97, and the
  // next offset becomes 100 instead of 104.
  next_ = std::min(align(offset + file.size(), 8), static_cast<uint32_t>(bytes_.size()));
  return offset;
}

void volume_writer::pad_to(uint32_t offset) {
  if (offset == next_) return;
  // A gap has to hold at least a pad file's 24-byte header, so gaps of 8 or 16 bytes cannot be
  // filled.
  if (offset % 8 != 0 || offset < next_ + sizeof(EFI_FFS_FILE_HEADER)) {
    throw write_error("no pad file can lead from " + hex(next_) + " to " + hex(offset));
  }
  add(pad_file(offset - next_, erased_ == 0xFF));
}

void volume_writer::add_top(const bytes &file) {
  // The size must be a multiple of 8 for the file to begin on a boundary and still end with the
  // volume. The room is checked here, before the start offset is worked out by subtraction.
  if (file.size() % 8 != 0 || file.size() > bytes_.size() - next_) {
    throw write_error("the top file of " + hex(static_cast<uint32_t>(file.size())) + " bytes cannot end the volume");
  }
  // In a 0x10000-byte volume a 40-byte file has to start at 0xFFD8, so a pad file covers
  // everything from `next_` up to there. pad_to still refuses when the gap is too small for one.
  pad_to(static_cast<uint32_t>(bytes_.size() - file.size()));
  add(file);
}

void volume_writer::set_body(const bytes &body) {
  if (body.size() > bytes_.size() - header_length_) throw write_error("volume body does not fit");
  std::copy(body.begin(), body.end(), bytes_.begin() + header_length_);
  // Marks the volume as full even when the body is shorter, so a later add of a file with any
  // bytes is refused instead of overwriting the body.
  next_ = static_cast<uint32_t>(bytes_.size());
}

bytes volume_writer::finish() const { return bytes_; }

bytes variable_store(uint32_t size, const std::vector<variable_entry> &variables) {
  if (size < sizeof(VARIABLE_STORE_HEADER)) throw write_error("variable store smaller than its header");
  // The store starts out erased, so the alignment gaps between variables and the tail after the
  // last one read as 0xFF.
  bytes out(size, 0xFF);
  std::fill(out.begin(), out.begin() + sizeof(VARIABLE_STORE_HEADER), 0);
  put_guid(out, offsetof(VARIABLE_STORE_HEADER, Signature), EFI_AUTHENTICATED_VARIABLE_GUID);
  put32(out, offsetof(VARIABLE_STORE_HEADER, Size), size);
  out[offsetof(VARIABLE_STORE_HEADER, Format)] = VARIABLE_STORE_FORMATTED;
  out[offsetof(VARIABLE_STORE_HEADER, State)] = VARIABLE_STORE_HEALTHY;
  size_t at = sizeof(VARIABLE_STORE_HEADER);
  for (const variable_entry &variable : variables) {
    // Each header begins at a 4-byte boundary counted from the start of the store. Name and data
    // follow it directly, with no padding between the two.
    at = align(at, 4);
    bytes name = utf16z(variable.name);
    size_t total = sizeof(AUTHENTICATED_VARIABLE_HEADER) + name.size() + variable.data.size();
    if (total > size - at) throw write_error("variable store of " + hex(size) + " bytes is full");
    // Clears the header's erased bytes so that fields not set below are zero.
    std::fill(out.begin() + at, out.begin() + at + sizeof(AUTHENTICATED_VARIABLE_HEADER), 0);
    put16(out, at + offsetof(AUTHENTICATED_VARIABLE_HEADER, StartId), VARIABLE_DATA);
    out[at + offsetof(AUTHENTICATED_VARIABLE_HEADER, State)] = variable.state;
    put32(out, at + offsetof(AUTHENTICATED_VARIABLE_HEADER, Attributes), variable.attributes);
    // NameSize is in bytes and includes the terminator: a two-character name counts 6.
    put32(out, at + offsetof(AUTHENTICATED_VARIABLE_HEADER, NameSize), static_cast<uint32_t>(name.size()));
    put32(out, at + offsetof(AUTHENTICATED_VARIABLE_HEADER, DataSize), static_cast<uint32_t>(variable.data.size()));
    put_guid(out, at + offsetof(AUTHENTICATED_VARIABLE_HEADER, VendorGuid), variable.vendor);
    std::copy(name.begin(), name.end(), out.begin() + at + sizeof(AUTHENTICATED_VARIABLE_HEADER));
    std::copy(variable.data.begin(), variable.data.end(),
              out.begin() + at + sizeof(AUTHENTICATED_VARIABLE_HEADER) + name.size());
    at += total;
  }
  return out;
}

bytes pe32_to_te(const bytes &pe32) {
  PE_COFF_IMAGE image = read_pe32(pe32);
  // Everything in front of the section table is dropped, so the table's offset is also the
  // StrippedSize.
  uint32_t stripped = image.SectionTableOffset;
  // The TE header keeps the section count and subsystem in one byte each and StrippedSize in two;
  // larger values would be cut off silently by the casts below.
  if (image.NumberOfSections > 0xFF || image.Subsystem > 0xFF || stripped > 0xFFFF) {
    throw write_error("PE32 image: its headers do not fit a TE header");
  }
  uint32_t table_end = stripped + image.NumberOfSections * sizeof(EFI_IMAGE_SECTION_HEADER);
  for (uint32_t index = 0; index < image.NumberOfSections; ++index) {
    IMAGE_SECTION section;
    ReadImageSection(&image, index, &section);
    // Raw data that starts before the end of the section table would be stripped or would overlap
    // the table. Sections without raw data are exempt, because their pointer is not used.
    if (section.SizeOfRawData != 0 && section.PointerToRawData < table_end) {
      throw write_error("PE32 image: a section's raw data lies among the headers");
    }
  }
  bytes te(sizeof(EFI_TE_IMAGE_HEADER), 0);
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
  // The section table and all that follows are copied unchanged, so section headers still hold
  // PE32 file offsets; StrippedSize tells a reader how far to shift them.
  te.insert(te.end(), pe32.begin() + stripped, pe32.end());
  move_debug_file_offsets(image, te, stripped - static_cast<uint32_t>(sizeof(EFI_TE_IMAGE_HEADER)));
  // The result is read back only for its check: a TE image the reader refuses raises a write_error
  // here instead of being returned.
  read_te(te);
  return te;
}

bytes rebase_te(const bytes &te, uint64_t new_base) {
  PE_COFF_IMAGE image = read_te(te);
  if (new_base > 0xFFFFFFFFu) throw write_error("TE image: base " + hex(new_base) + " lies past 4 GiB");
  bytes out = te;
  // The difference is taken modulo 2^32, so one addition moves the image up or down. From 0x400000
  // to 0x300000 delta is 0xFFF00000, and 0x401234 becomes 0x301234.
  uint32_t delta = static_cast<uint32_t>(new_base - image.ImageBase);
  BASE_RELOCATION_CURSOR cursor = {0, 0};
  BASE_RELOCATION relocation;
  FLASH_RESULT result;
  while ((result = NextBaseRelocation(&image, &cursor, &relocation)).Problem == FlashOk) {
    // The cursor walks the relocations of the input while the fixes go into the copy, so each
    // value is adjusted from its original.
    put32(out, relocation.Offset, get32(out, relocation.Offset) + delta);
  }
  put64(out, offsetof(EFI_TE_IMAGE_HEADER, ImageBase), new_base);
  return out;
}

bytes module_ffs(const bytes &te, uint32_t pad_section_size, bool erase_polarity) {
  std::vector<bytes> sections = {
      section(EFI_SECTION_PEI_DEPEX, pei_dependency_push(EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID))};
  if (pad_section_size != 0) {
    // The size includes the section's own 4-byte header, so 4 means a header with no body. A size
    // off a 4-byte boundary would make join_sections add filler, and the TE image would miss the
    // offset module_ffs_te_offset gives.
    if (pad_section_size % 4 != 0 || pad_section_size < sizeof(EFI_COMMON_SECTION_HEADER)) {
      throw write_error("a pad section of " + hex(pad_section_size) + " bytes cannot be written");
    }
    sections.push_back(section(EFI_SECTION_RAW, bytes(pad_section_size - sizeof(EFI_COMMON_SECTION_HEADER), 0)));
  }
  sections.push_back(section(EFI_SECTION_TE, te));
  sections.push_back(user_interface_section(capsule_handoff_file_ui_name));
  sections.push_back(version_section(capsule_handoff_build_number, capsule_handoff_version));
  return ffs_file({gCapsuleHandoffPeiFileGuid, EFI_FV_FILETYPE_PEIM, 0, join_sections(sections)}, erase_polarity);
}

// Must follow the section order in module_ffs. Without a pad: 24 for the file header, 22 rounded
// up to 24 for the dependency section, and 4 for the TE section header, giving 52. The short TE
// section header can be assumed, because a TE image that needs the extended one is too large for
// ffs_file.
uint32_t module_ffs_te_offset(uint32_t pad_section_size) {
  return static_cast<uint32_t>(sizeof(EFI_FFS_FILE_HEADER) +
                               align(sizeof(EFI_COMMON_SECTION_HEADER) + pei_dependency_push(EFI_GUID{}).size(), 4) +
                               pad_section_size + sizeof(EFI_COMMON_SECTION_HEADER));
}

bytes te_placed_at(const bytes &te, uint64_t header_address) {
  PE_COFF_IMAGE image = read_te(te);
  uint64_t base = TeImageBaseFor(header_address, image.StrippedSize);
  if (header_address > 0xFFFFFFFFu || base % te_base_alignment != 0) {
    // Base and header address move together, so the distance from the base to the next boundary is
    // also how far the header has to move.
    uint64_t step = te_base_alignment - base % te_base_alignment;
    throw write_error("TE image: its header at " + hex(header_address) + " gives ImageBase " + hex(base) +
                      ", not on a 32-byte boundary (the next address that does is " + hex(header_address + step) +
                      ")");
  }
  return rebase_te(te, base);
}

placed_module module_ffs_placed_at(const bytes &te, uint64_t file_address, bool erase_polarity) {
  PE_COFF_IMAGE image = read_te(te);
  if (file_address % 8 != 0) {
    throw write_error("PEIM file: " + hex(file_address) + " is not an 8-byte boundary, where a file in a volume lies");
  }
  uint64_t unpadded_base = TeImageBaseFor(file_address + module_ffs_te_offset(0), image.StrippedSize);
  // For a file at 0xFFF10048 and StrippedSize 0x1B8, the TE header would lie at 0xFFF1007C and the
  // base at 0xFFF0FEEC, 12 past a boundary, so 20 bytes of pad give 0xFFF0FF00. The outer
  // remainder turns 32 into 0 when the base is already aligned.
  uint32_t pad = static_cast<uint32_t>((te_base_alignment - unpadded_base % te_base_alignment) % te_base_alignment);
  // The file address and the offsets before the TE header are multiples of 4, so this refuses a
  // StrippedSize that is not; pad sections move the header only in steps of 4.
  if (pad % 4 != 0) {
    throw write_error("TE image: StrippedSize " + hex(image.StrippedSize) + " leaves no 32-byte base in flash");
  }
  placed_module out;
  out.pad_section_size = pad;
  out.te_offset = module_ffs_te_offset(pad);
  out.te_address = file_address + out.te_offset;
  if (out.te_address > 0xFFFFFFFFu) throw write_error("PEIM file: " + hex(file_address) + " lies past 4 GiB");
  out.file = module_ffs(rebase_te(te, unpadded_base + pad), pad, erase_polarity);
  return out;
}

bytes default_top_file_payload() {
  bytes payload(16, 0);
  payload[0] = 0xEB;  // jmp $: the reset vector at 0xFFFFFFF0 jumps to itself
  payload[1] = 0xFE;
  return payload;
}

uint32_t flash_image_store_size() { return flash_image_store_region - volume_header_length; }

flash_image build_flash_image(const bytes &te, const flash_image_options &options) {
  read_te(te);

  volume_writer nv(EFI_SYSTEM_NV_DATA_FV_GUID, flash_image_store_region);
  bytes value(8);
  put64(value, 0, options.capsule_update_data);
  std::vector<variable_entry> variables = options.variables.value_or(std::vector<variable_entry>{
      {CAPSULE_UPDATE_VARIABLE_NAME, CAPSULE_UPDATE_VARIABLE_VENDOR,
       EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, value}});
  if (options.store) {
    if (options.store->size() > flash_image_store_size()) {
      throw write_error("a variable store of " + hex(static_cast<uint32_t>(options.store->size())) + " bytes does not fit the " +
                        hex(flash_image_store_size()) + " bytes of the NV-data volume");
    }
    bytes body(flash_image_store_size(), 0xFF);
    std::copy(options.store->begin(), options.store->end(), body.begin());
    nv.set_body(body);
  } else {
    nv.set_body(variable_store(flash_image_store_size(), variables));
  }

  bytes module = module_ffs(te);
  uint64_t needed = volume_header_length + sizeof(EFI_FFS_FILE_HEADER) + 32 + align(module.size(), 8);
  for (const bytes &file : options.extra_files) needed += align(file.size(), 8);
  uint32_t peim_length = align(needed, volume_granule);
  uint32_t top_length = volume_granule;
  uint64_t total = uint64_t{volume_granule} + peim_length + top_length;
  uint64_t base = options.base.value_or(SIZE_4GB - total);
  if (base % 0x1000 != 0 || base > SIZE_4GB - total) {
    throw write_error("flash base " + hex(base) + " is not a 4 KiB boundary that leaves " + hex(total) +
                      " bytes below 4 GiB");
  }

  flash_image out;
  out.base = base;
  out.nv_volume_offset = 0;
  out.peim_volume_offset = volume_granule;
  out.top_volume_offset = volume_granule + peim_length;

  // Files lie at 8-byte and sections at 4-byte boundaries, so a raw pad section before the
  // TE section moves the TE header in steps of 4 to where its base is 32-byte aligned.
  volume_writer peim(EFI_FIRMWARE_FILE_SYSTEM2_GUID, peim_length);
  uint32_t file_offset = peim.next_offset();
  placed_module placed = module_ffs_placed_at(te, base + out.peim_volume_offset + file_offset);
  out.module_file = placed.file;
  peim.add(out.module_file);
  for (const bytes &file : options.extra_files) peim.add(file);
  out.module_file_offset = out.peim_volume_offset + file_offset;
  out.te_offset = out.module_file_offset + placed.te_offset;

  volume_writer top(EFI_FIRMWARE_FILE_SYSTEM2_GUID, top_length);
  top.add_top(volume_top_file(options.top_file_payload.value_or(default_top_file_payload())));

  append(out.image, nv.finish());
  out.image.resize(volume_granule, 0xFF);  // the spare region a reclaim writes the store into
  append(out.image, peim.finish());
  append(out.image, top.finish());
  return out;
}

chip_image build_chip_image(const bytes &bios, const chip_image_options &options) {
  constexpr uint32_t unit = 0x1000;
  constexpr uint32_t region_section = 0x40;  // FRBA
  constexpr uint32_t component_section = 0x30;  // FCBA
  constexpr uint32_t registers = 16;         // as later chipsets hold them; unused ones 0x7FFF
  constexpr uint32_t unused = 0x00007FFF;    // base above limit
  // Two units stay free below the BIOS region: one for the descriptor and at least one beside it,
  // so the management engine region can never be empty.
  if (bios.empty() || bios.size() % unit != 0 || options.size % unit != 0 || bios.size() > options.size - 2 * unit) {
    throw write_error("chip image: a BIOS region of " + hex(bios.size()) + " bytes does not fit a chip of " +
                      hex(options.size) + " bytes in 4 KiB units after the descriptor and a region beside it");
  }
  if (options.region_count > 7) throw write_error("chip image: NR is a 3-bit field");
  chip_image out;
  out.image.assign(options.size, 0xFF);
  out.bios_offset = options.size - static_cast<uint32_t>(bios.size());
  // A register holds the first 4 KiB unit in its low half and the last unit, inclusive, in its
  // high half. A 0x30000-byte BIOS region in a 0x100000-byte chip runs from 0xD0000 and gives
  // 0x00FF00D0.
  auto region = [](uint32_t base, uint32_t end) { return ((end / unit - 1) << 16) | (base / unit); };
  out.region_registers = {region(0, unit), region(out.bios_offset, options.size), unused, unused, unused};
  if (options.management_engine) {
    out.me_offset = unit;
    // The position in the list is the region's number: 0 descriptor, 1 BIOS, 2 management engine.
    // Its bytes stay at the 0xFF the image was filled with.
    out.region_registers[2] = region(unit, out.bios_offset);
  }
  uint32_t signature = options.signature_at_zero ? 0 : 0x10;
  put32(out.image, signature, 0x0FF0A55A);
  // The section addresses are stored in units of 16 bytes, 0x40 as 4 and 0x30 as 3; with a region
  // count of 0 the word is 0x00040003.
  put32(out.image, signature + 4,
        static_cast<uint32_t>(options.region_count) << 24 | (region_section / 16) << 16 | component_section / 16);
  // Zero has to be written explicitly, because untouched bytes of the image read as 0xFF.
  put32(out.image, signature + 8, 0);   // FLMAP1
  put32(out.image, signature + 12, 0);  // FLMAP2
  // Fills sixteen words, 0x40 to 0x7F. Those past the five listed get the unused value, since
  // erased words would not read as base above limit.
  for (uint32_t index = 0; index < registers; ++index) {
    put32(out.image, region_section + 4 * index, index < out.region_registers.size() ? out.region_registers[index] : unused);
  }
  put32(out.image, 0xEFC, 0);  // FLUMAP1: no VSCC table entries
  std::copy(bios.begin(), bios.end(), out.image.begin() + out.bios_offset);
  return out;
}

}  // namespace flash
