// Host-side text of flash records: hex numbers and UTF-16 names. GUIDs and their names are
// the one table of sim/names.
#pragma once

#include <cstdint>
#include <string>

#include "flash/flash_view.h"

namespace flash {

// 0x-prefixed upper-case hex, at least width digits.
std::string hex(uint64_t value, int width = 0);
// A zero-ended (or view-ended) UTF-16 string, in printable ASCII with \u escapes for the rest.
std::string utf16_text(FLASH_VIEW text);

}  // namespace flash
