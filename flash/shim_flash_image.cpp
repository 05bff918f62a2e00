// The shim's file is the module's in all but its name, its dependency and its words: the
// dependency expressions are of one length, so the TE image lies at the same offset in both
// and module_ffs_te_offset serves both.
#include "flash/shim_flash_image.h"

#include <algorithm>

#include "flash/dependency_writer.h"
#include "flash/ffs_file_writer.h"
#include "flash/ffs_section_writer.h"
#include "flash/firmware_volume_writer.h"
#include "flash/pe_coff_reader.h"
#include "flash/pe_coff_writer.h"
#include "flash/text.h"
#include "records/ffs.h"

namespace flash {
namespace {

uint32_t te_stripped_size(const bytes &te) {
  if (te.size() < sizeof(EFI_TE_IMAGE_HEADER)) throw write_error("TE image: shorter than its header");
  EFI_TE_IMAGE_HEADER header;
  std::copy(te.begin(), te.begin() + sizeof header, reinterpret_cast<uint8_t *>(&header));
  if (header.Signature != EFI_TE_IMAGE_HEADER_SIGNATURE) throw write_error("TE image: no VZ signature");
  return header.StrippedSize;
}

}  // namespace

bytes shim_ffs(const bytes &te, uint32_t pad_section_size, bool erase_polarity) {
  std::vector<bytes> sections = {
      section(EFI_SECTION_PEI_DEPEX, pei_dependency_push(EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID))};
  if (pad_section_size != 0) {
    if (pad_section_size % 4 != 0 || pad_section_size < sizeof(EFI_COMMON_SECTION_HEADER)) {
      throw write_error("a pad section of " + hex(pad_section_size) + " bytes cannot be written");
    }
    sections.push_back(section(EFI_SECTION_RAW, bytes(pad_section_size - sizeof(EFI_COMMON_SECTION_HEADER), 0)));
  }
  sections.push_back(section(EFI_SECTION_TE, te));
  sections.push_back(user_interface_section(variable_shim_file_ui_name));
  sections.push_back(version_section(variable_shim_build_number, variable_shim_version));
  return ffs_file({gVariableShimPeiFileGuid, EFI_FV_FILETYPE_PEIM, 0, join_sections(sections)}, erase_polarity);
}

placed_module shim_ffs_placed_at(const bytes &te, uint64_t file_address, bool erase_polarity) {
  uint32_t stripped = te_stripped_size(te);
  if (file_address % 8 != 0) {
    throw write_error("PEIM file: " + hex(file_address) + " is not an 8-byte boundary, where a file in a volume lies");
  }
  uint64_t unpadded_base = TeImageBaseFor(file_address + module_ffs_te_offset(0), stripped);
  uint32_t pad = static_cast<uint32_t>((te_base_alignment - unpadded_base % te_base_alignment) % te_base_alignment);
  if (pad % 4 != 0) throw write_error("TE image: StrippedSize " + hex(stripped) + " leaves no 32-byte base in flash");
  placed_module out;
  out.pad_section_size = pad;
  out.te_offset = module_ffs_te_offset(pad);
  out.te_address = file_address + out.te_offset;
  if (out.te_address > 0xFFFFFFFFu) throw write_error("PEIM file: " + hex(file_address) + " lies past 4 GiB");
  out.file = shim_ffs(rebase_te(te, unpadded_base + pad), pad, erase_polarity);
  return out;
}

peim_file shim_peim_file(const bytes &te) {
  return {gVariableShimPeiFileGuid, "variable shim", shim_ffs(te).size(),
          [te](uint64_t address, bool polarity) { return shim_ffs_placed_at(te, address, polarity); }};
}

// The image as build_flash_image lays it out with room for the shim's file, then its PEIM
// volume written again: the shim's file where the module's lay, the module's after it.
flash_image_with_shim build_flash_image_with_shim(const bytes &module_te, const bytes &shim_te,
                                                  const flash_image_options &options) {
  flash_image_options roomy = options;
  // Room for the shim's file and the pad section each placed file may need.
  roomy.extra_files.insert(roomy.extra_files.begin(), bytes(shim_ffs(shim_te).size() + 32, 0));
  flash_image_with_shim out;
  out.image = build_flash_image(module_te, roomy);
  flash_image &image = out.image;
  uint32_t peim_length = image.top_volume_offset - image.peim_volume_offset;
  volume_writer peim(EFI_FIRMWARE_FILE_SYSTEM2_GUID, peim_length);
  uint64_t peim_base = image.base + image.peim_volume_offset;
  uint32_t shim_offset = peim.next_offset();
  placed_module shim = shim_ffs_placed_at(shim_te, peim_base + shim_offset);
  peim.add(shim.file);
  uint32_t module_offset = peim.next_offset();
  placed_module module = module_ffs_placed_at(module_te, peim_base + module_offset);
  peim.add(module.file);
  for (const bytes &file : options.extra_files) peim.add(file);
  bytes volume = peim.finish();
  std::copy(volume.begin(), volume.end(), image.image.begin() + image.peim_volume_offset);
  out.shim_file_offset = image.peim_volume_offset + shim_offset;
  out.shim_te_offset = out.shim_file_offset + shim.te_offset;
  image.module_file_offset = image.peim_volume_offset + module_offset;
  image.te_offset = image.module_file_offset + module.te_offset;
  image.module_file = module.file;
  return out;
}

}  // namespace flash
