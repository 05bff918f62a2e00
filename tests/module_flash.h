// The module's flash image as the tests build it with the flash writers: a PE32 (the shipped
// image, or the small hand-made one of flash_fixture.h) turned into a TE image in the
// module's file, laid out for the top of 4 GiB; optionally with a store that lacks the
// update variable, so that a scenario without one stays without one.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "flash/firmware_volume_writer.h"
#include "flash/flash_image.h"
#include "flash/pe_coff_writer.h"
#include "flash/variable_store_image.h"
#include "records/firmware_volume.h"

namespace capsule_test {

inline flash::flash_image module_flash(const flash::bytes &pe32, bool update_variable = true,
                                       const std::vector<flash::bytes> &extra_files = {}) {
  flash::flash_image_options options;
  options.extra_files = extra_files;
  flash::flash_image image = flash::build_flash_image(flash::pe32_to_te(pe32), options);
  if (!update_variable) {
    flash::volume_writer nv(EFI_SYSTEM_NV_DATA_FV_GUID, flash::volume_granule);
    nv.set_body(flash::variable_store(flash::volume_granule - nv.header_length(), {}));
    flash::bytes volume = nv.finish();
    std::copy(volume.begin(), volume.end(), image.image.begin() + image.nv_volume_offset);
  }
  return image;
}

inline void write_bytes(const std::string &path, const flash::bytes &data) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline flash::bytes read_bytes(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace capsule_test
