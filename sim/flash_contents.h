// What a flash image holds, read once through the freestanding flash readers into plain
// typed data: its volumes, their files and sections, dependency expressions, TE and PE32
// images and the variable store. The dispatcher works from it and the tools list it; a
// damaged input is refused whole, with the offset and what is wrong, before anything runs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "flash/flash_view.h"
#include "records/guid.h"
#include "records/pe_image.h"
#include "records/pei_apriori.h"

namespace capsule_sim {

// An input that cannot be used: `offset` is where in the file the problem lies; what() says
// "offset 0x...: " and the problem.
struct FlashInputError : std::runtime_error {
  FlashInputError(uint32_t offset, const std::string &problem);
  explicit FlashInputError(FLASH_RESULT result);
  uint32_t offset;
};

// One opcode of a PEI dependency expression; `guid` is the operand of a PUSH.
struct DependencyOp {
  uint8_t opcode = 0;
  EFI_GUID guid = {};
};

struct ImageSectionInfo {
  std::string name;  // up to 8 bytes, as they stand in the file
  uint32_t virtual_address = 0;
  uint32_t virtual_size = 0;
  uint32_t raw_offset = 0;  // in the input
  uint32_t raw_size = 0;
  uint32_t characteristics = 0;
};

// A TE or PE32 image, with the header fields a Foundation uses to run it.
struct ImageInfo {
  bool te = true;
  uint32_t offset = 0;  // of its first byte (the TE or DOS header), in the input
  uint32_t header_offset = 0;  // of the TE header, or of the PE header (EFI_IMAGE_NT_HEADERS32)
  uint32_t size = 0;
  uint16_t machine = 0;
  uint16_t subsystem = 0;
  uint32_t stripped_size = 0;  // TE only
  uint64_t image_base = 0;
  uint32_t address_of_entry_point = 0;
  uint32_t base_of_code = 0;
  uint32_t size_of_image = 0;  // for TE, the end of its last section
  EFI_IMAGE_DATA_DIRECTORY relocations = {};
  EFI_IMAGE_DATA_DIRECTORY debug = {};
  uint32_t relocation_count = 0;  // HIGHLOW fixups
  std::vector<ImageSectionInfo> sections;
  // A TE image whose every section lies in the file as in memory: it runs in place, unwritten,
  // wherever its header lies at TeImageBaseFor(...) == image_base.
  bool sections_in_place = false;
};

struct SectionInfo {
  uint32_t offset = 0;  // of its header, in the input
  uint32_t size = 0;    // header included
  uint8_t type = 0;
  uint32_t data_offset = 0;
  uint32_t data_size = 0;
  std::vector<DependencyOp> dependency;  // a PEI dependency section, checked in form
  std::u16string text;                   // a user-interface or version section
  uint16_t build_number = 0;             // a version section
  std::optional<ImageInfo> image;        // a TE or PE32 section
};

struct FileInfo {
  uint32_t offset = 0;  // of its header, in the input
  uint32_t size = 0;
  uint32_t header_size = 0;
  EFI_GUID name = {};
  uint8_t type = 0;
  uint8_t attributes = 0;
  uint8_t state = 0;       // as written
  uint8_t state_bits = 0;  // as under erase polarity 0
  bool live = false;       // header and data valid, not deleted, not superseded or a second copy
  bool sectioned = false;
  std::vector<SectionInfo> sections;  // of a live file of a type that holds sections
  std::vector<EFI_GUID> a_priori;     // the PEI a priori file's list, in its order

  const SectionInfo *section(uint8_t section_type) const;
};

struct VariableInfo {
  uint32_t offset = 0;  // of its header, in the input
  std::u16string name;
  EFI_GUID vendor = {};
  uint32_t attributes = 0;
  uint8_t state = 0;
  uint32_t data_offset = 0;
  std::vector<uint8_t> data;
  bool live = false;  // the copy a read finds
};

struct StoreInfo {
  uint32_t offset = 0;  // of the store header, in the input
  uint32_t size = 0;
  std::vector<VariableInfo> variables;
  // Where the walk stopped at a variable header that does not fit (or names no name),
  // as a read stops there too; none when it stopped at free space.
  std::optional<FLASH_RESULT> stopped;
};

struct VolumeInfo {
  uint32_t offset = 0;
  uint32_t length = 0;
  EFI_GUID file_system = {};
  std::optional<EFI_GUID> name;  // from the extended header
  uint32_t attributes = 0;
  uint32_t header_length = 0;
  uint32_t block_size = 0;
  uint32_t blocks = 0;
  bool ffs = false;
  std::vector<FileInfo> files;
  std::optional<StoreInfo> store;  // an NV-data volume's variable store
};

// What a read passed over or set aside rather than refused: a stretch of an image that is
// neither erased nor a volume, a signature that heads no sound volume, a volume off its
// 8-byte boundary, a file superseded or named twice in its volume. Every listing prints it.
// A region of a whole chip's image, as its flash descriptor gives it.
struct RegionInfo {
  uint32_t index = 0;  // 0 descriptor, 1 BIOS, 2 management engine, 3 network controller, 4 platform data
  uint32_t register_value = 0;  // FLREGn as written
  bool in_use = false;
  uint32_t offset = 0;  // in the file
  uint32_t size = 0;
};

struct DescriptorInfo {
  uint32_t signature_offset = 0;
  uint32_t flmap0 = 0;
  uint32_t region_section = 0;  // FRBA
  uint32_t region_count = 0;    // NR as written
  std::vector<RegionInfo> regions;  // the registers read
  const RegionInfo &bios() const { return regions.at(1); }
};

enum class FlashNoteKind : uint8_t { Skipped, NotAVolume, Unaligned, SetAside };

struct FlashNote {
  FlashNoteKind kind = FlashNoteKind::Skipped;
  uint32_t offset = 0;
  uint32_t length = 0;
  std::string text;
};

enum class FlashKind : uint8_t { Image, FfsFile, TeImage, Pe32Image, VariableStore };

struct FlashContents {
  FlashKind kind = FlashKind::Image;
  uint32_t size = 0;
  std::vector<VolumeInfo> volumes;  // of an image (a lone volume is an image of one)
  std::optional<FileInfo> file;     // of a bare FFS file
  std::optional<ImageInfo> image;   // of a bare TE or PE32 image
  std::optional<StoreInfo> store;   // of a bare variable store
  std::vector<FlashNote> notes;     // of an image, in the order of their offsets
  // A whole chip's image: its volumes are those of the BIOS region.
  std::optional<DescriptorInfo> descriptor;
};

// The bytes from the start of the file to the end of what is mapped where flash lies: the
// whole file, or up to the BIOS region's end, which lies at 4 GiB.
uint64_t flash_mapped_size(const FlashContents &contents);

// Reads the whole input: a flash image of one or more volumes, an FFS file, a TE or PE32
// image, or a variable store, told apart by their signatures. Throws FlashInputError
// for the first thing that is damaged, and for an input that is none of these.
FlashContents read_flash_contents(std::span<const uint8_t> bytes);

// The view of `bytes` that the readers take, with offsets counted from its start.
inline FLASH_VIEW flash_view(std::span<const uint8_t> bytes) {
  return {bytes.data(), static_cast<UINT32>(bytes.size()), 0};
}

}  // namespace capsule_sim
