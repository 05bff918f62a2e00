// Host-side text of flash records: hex numbers, GUIDs and their standard names, UTF-16 names.
#pragma once

#include <cstdint>
#include <string>

#include "flash/flash_view.h"

namespace flash {

// 0x-prefixed upper-case hex, at least width digits.
std::string hex(uint64_t value, int width = 0);
// The registry form, 8-4-4-4-12 upper case.
std::string guid_text(const EFI_GUID &guid);
// A GUID read from flash bytes at any alignment.
EFI_GUID guid_at(const void *bytes);
// The standard name of a GUID this project knows, else its registry form.
std::string guid_name(const EFI_GUID &guid);
// A zero-ended (or view-ended) UTF-16 string, in printable ASCII with \u escapes for the rest.
std::string utf16_text(FLASH_VIEW text);

}  // namespace flash
