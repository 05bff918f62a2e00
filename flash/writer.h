// Host-side writers of what lies in flash: sections, FFS files, volumes, the variable store,
// the PE32 to TE conversion and rebase, the module's file and the whole flash image.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "records/capsule_handoff_file.h"
#include "records/ffs.h"
#include "records/firmware_volume.h"
#include "records/guid.h"

namespace flash {

using bytes = std::vector<uint8_t>;

// A writer's input that cannot be written (an image that does not read, a file too large).
struct write_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr char16_t capsule_handoff_file_ui_name[] = u"CapsuleHandoffPei";
inline constexpr char16_t capsule_handoff_version[] = u"1.0";
inline constexpr uint16_t capsule_handoff_build_number = 1;

// What a volume holds: the volume attributes of a read-only volume firmware maps in place.
inline constexpr uint32_t default_volume_attributes =
    EFI_FVB2_READ_DISABLED_CAP | EFI_FVB2_READ_ENABLED_CAP | EFI_FVB2_READ_STATUS | EFI_FVB2_WRITE_DISABLED_CAP |
    EFI_FVB2_WRITE_ENABLED_CAP | EFI_FVB2_WRITE_STATUS | EFI_FVB2_LOCK_CAP | EFI_FVB2_LOCK_STATUS |
    EFI_FVB2_STICKY_WRITE | EFI_FVB2_MEMORY_MAPPED | EFI_FVB2_ERASE_POLARITY | EFI_FVB2_READ_LOCK_CAP |
    EFI_FVB2_READ_LOCK_STATUS | EFI_FVB2_WRITE_LOCK_CAP | EFI_FVB2_WRITE_LOCK_STATUS | EFI_FVB2_ALIGNMENT_8;

// Sections.
bytes section(uint8_t type, const bytes &body);
bytes pei_dependency_push(const EFI_GUID &ppi);  // PUSH ppi, END
bytes user_interface_section(const std::u16string &name);
bytes version_section(uint16_t build_number, const std::u16string &version);
// Sections one after another, each at a 4-byte boundary of the file's data.
bytes join_sections(const std::vector<bytes> &sections);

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

// The authenticated variable store: variables in order, the rest erased.
struct variable_entry {
  std::u16string name;
  EFI_GUID vendor;
  uint32_t attributes;
  bytes data;
  uint8_t state = 0x3F;
};
bytes variable_store(uint32_t size, const std::vector<variable_entry> &variables);

// The PE32 image as a TE image: the DOS, PE and optional headers stripped, StrippedSize,
// entry point, base, relocation and debug directories in the TE header, sections kept.
bytes pe32_to_te(const bytes &pe32);
// The TE image with every HIGHLOW relocation moved to new_base, and ImageBase set to it.
bytes rebase_te(const bytes &te, uint64_t new_base);

// The module's FFS file around a TE image: PEI dependency (the memory-discovered PPI alone),
// TE, user interface and version sections; a raw pad section of pad_section_size bytes
// before the TE section, when not zero, puts the TE image where its base is aligned.
bytes module_ffs(const bytes &te, uint32_t pad_section_size = 0, bool erase_polarity = true);
// Offset of the TE image in the module's FFS file.
uint32_t module_ffs_te_offset(uint32_t pad_section_size = 0);

// Where a TE image runs in place: its base F + 40 - StrippedSize, for its header at F, on a
// 32-byte boundary, the section alignment.
inline constexpr uint32_t te_base_alignment = 32;

// The TE image rebased to run in place with its header at header_address; refused when that
// address gives a base off its 32-byte boundary (a TE image alone has no pad to move it).
bytes te_placed_at(const bytes &te, uint64_t header_address);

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

// The flash image: an NV-data volume with the variable store and its spare region, the PEIM volume with the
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

// The image of a whole SPI flash chip: a flash descriptor in its first 4 KiB, a management
// engine region of erased bytes after it (when asked for), and the BIOS region at the top of
// the chip holding `bios`, the flash image that ends at 4 GiB.
struct chip_image_options {
  uint32_t size = 0x100000;
  bool signature_at_zero = false;  // as the oldest chipsets place it; else at 0x10
  uint8_t region_count = 0;        // NR, FLMAP0 bits 26:24, as written
  bool management_engine = true;
};
struct chip_image {
  bytes image;
  uint32_t bios_offset = 0;
  uint32_t me_offset = 0;  // 0 when there is no such region
  std::vector<uint32_t> region_registers;  // FLREG0 to FLREG4, as written
};
chip_image build_chip_image(const bytes &bios, const chip_image_options &options);

inline constexpr uint32_t volume_granule = 0x10000;  // every volume a multiple of 64 KiB
// The writable unit's first 64 KiB is two regions: the NV-data volume with the store, and the
// erased spare a reclaim writes the store into (flash/variable_unit_writer.h).
inline constexpr uint32_t flash_image_store_region = volume_granule / 2;
bytes default_top_file_payload();
flash_image build_flash_image(const bytes &te, const flash_image_options &options);
// The bytes the flash image's NV-data volume holds for its store.
uint32_t flash_image_store_size();

}  // namespace flash
