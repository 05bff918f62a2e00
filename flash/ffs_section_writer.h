// Writing the sections of an FFS file, on the host: a section around its body, the user
// interface and version sections, and sections joined as a file's data holds them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "flash/byte_layout.h"

namespace flash {

bytes section(uint8_t type, const bytes &body);
bytes user_interface_section(const std::u16string &name);
bytes version_section(uint16_t build_number, const std::u16string &version);
// Sections one after another, each at a 4-byte boundary of the file's data.
bytes join_sections(const std::vector<bytes> &sections);

}  // namespace flash
