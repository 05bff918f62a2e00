// Each section laid out field by field, little-endian: the extended header once the section
// reaches 16 MiB.
#include "flash/ffs_section_writer.h"

#include "records/ffs.h"

namespace flash {

using namespace layout;

bytes section(uint8_t type, const bytes &body) {
  bool extended = body.size() + sizeof(EFI_COMMON_SECTION_HEADER) >= FFS_SIZE_EXTENDED;
  size_t header = extended ? sizeof(EFI_COMMON_SECTION_HEADER2) : sizeof(EFI_COMMON_SECTION_HEADER);
  if (body.size() > 0xFFFFFFFFu - header) throw write_error("section larger than 4 GiB");
  bytes out(header);
  put24(out, 0, extended ? FFS_SIZE_EXTENDED : static_cast<uint32_t>(header + body.size()));
  out[offsetof(EFI_COMMON_SECTION_HEADER, Type)] = type;
  if (extended)
    put32(out, offsetof(EFI_COMMON_SECTION_HEADER2, ExtendedSize), static_cast<uint32_t>(header + body.size()));
  append(out, body);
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
    out.resize(align(out.size(), 4), 0);
    append(out, one);
  }
  return out;
}

}  // namespace flash
