// The store's header and each variable's laid out field by field, little-endian, each
// variable at a 4-byte boundary.
#include "flash/variable_store_image.h"

#include <algorithm>

#include "flash/text.h"
#include "records/variable_store.h"

namespace flash {

using namespace layout;

bytes variable_store(uint32_t size, const std::vector<variable_entry> &variables) {
  if (size < sizeof(VARIABLE_STORE_HEADER)) throw write_error("variable store smaller than its header");
  bytes out(size, 0xFF);
  std::fill(out.begin(), out.begin() + sizeof(VARIABLE_STORE_HEADER), 0);
  put_guid(out, offsetof(VARIABLE_STORE_HEADER, Signature), EFI_AUTHENTICATED_VARIABLE_GUID);
  put32(out, offsetof(VARIABLE_STORE_HEADER, Size), size);
  out[offsetof(VARIABLE_STORE_HEADER, Format)] = VARIABLE_STORE_FORMATTED;
  out[offsetof(VARIABLE_STORE_HEADER, State)] = VARIABLE_STORE_HEALTHY;
  size_t at = sizeof(VARIABLE_STORE_HEADER);
  for (const variable_entry &variable : variables) {
    at = align(at, 4);
    bytes name = utf16z(variable.name);
    size_t total = sizeof(AUTHENTICATED_VARIABLE_HEADER) + name.size() + variable.data.size();
    if (total > size - at) throw write_error("variable store of " + hex(size) + " bytes is full");
    std::fill(out.begin() + at, out.begin() + at + sizeof(AUTHENTICATED_VARIABLE_HEADER), 0);
    put16(out, at + offsetof(AUTHENTICATED_VARIABLE_HEADER, StartId), VARIABLE_DATA);
    out[at + offsetof(AUTHENTICATED_VARIABLE_HEADER, State)] = variable.state;
    put32(out, at + offsetof(AUTHENTICATED_VARIABLE_HEADER, Attributes), variable.attributes);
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

}  // namespace flash
