// The module's file and the flash image, put together from the writers of each format; the TE
// image is read through the freestanding reader before any of it is laid out.
#include "flash/flash_image.h"

#include <algorithm>

#include "flash/dependency_writer.h"
#include "flash/ffs_file_writer.h"
#include "flash/ffs_section_writer.h"
#include "flash/firmware_volume_writer.h"
#include "flash/pe_coff_writer.h"
#include "flash/text.h"
#include "records/capsule_handoff_file.h"
#include "records/capsule_update_variable.h"
#include "records/dependency.h"
#include "records/ffs.h"
#include "records/variable_store.h"

namespace flash {

using namespace layout;

namespace {

bytes volume_top_file(const bytes &payload) {
  // A raw file whose last byte is the volume's last: front padding keeps its size a
  // multiple of 8, so that it can end exactly at the top.
  bytes data(align(sizeof(EFI_FFS_FILE_HEADER) + payload.size(), 8) - sizeof(EFI_FFS_FILE_HEADER) - payload.size(), 0);
  append(data, payload);
  return ffs_file({EFI_FFS_VOLUME_TOP_FILE_GUID, EFI_FV_FILETYPE_RAW, 0, data});
}

}  // namespace

bytes module_ffs(const bytes &te, uint32_t pad_section_size, bool erase_polarity) {
  std::vector<bytes> sections = {
      section(EFI_SECTION_PEI_DEPEX, pei_dependency_push(EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID))};
  if (pad_section_size != 0) {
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

uint32_t module_ffs_te_offset(uint32_t pad_section_size) {
  return static_cast<uint32_t>(sizeof(EFI_FFS_FILE_HEADER) +
                               align(sizeof(EFI_COMMON_SECTION_HEADER) + pei_dependency_push(EFI_GUID{}).size(), 4) +
                               pad_section_size + sizeof(EFI_COMMON_SECTION_HEADER));
}

placed_module module_ffs_placed_at(const bytes &te, uint64_t file_address, bool erase_polarity) {
  PE_COFF_IMAGE image = read_te(te);
  if (file_address % 8 != 0) {
    throw write_error("PEIM file: " + hex(file_address) + " is not an 8-byte boundary, where a file in a volume lies");
  }
  uint64_t unpadded_base = TeImageBaseFor(file_address + module_ffs_te_offset(0), image.StrippedSize);
  uint32_t pad = static_cast<uint32_t>((te_base_alignment - unpadded_base % te_base_alignment) % te_base_alignment);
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

uint32_t flash_image_store_size() { return volume_granule - volume_header_length; }

flash_image build_flash_image(const bytes &te, const flash_image_options &options) {
  read_te(te);

  volume_writer nv(EFI_SYSTEM_NV_DATA_FV_GUID, volume_granule);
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
  append(out.image, peim.finish());
  append(out.image, top.finish());
  return out;
}

flash_image_units pflash_units(const flash_image &image) {
  return {{image.image.begin() + image.peim_volume_offset, image.image.end()},
          {image.image.begin(), image.image.begin() + image.peim_volume_offset}};
}

}  // namespace flash
