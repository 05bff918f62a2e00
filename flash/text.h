// Host-side text of numbers, GUIDs and flash records: the one hex and GUID formatter of the
// tools, the writers and the tests. GUIDs' names are the one table of report/names.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "flash/flash_view.h"

namespace flash {

// 0x-prefixed upper-case hex, at least width digits.
inline std::string hex(uint64_t value, int width = 0) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%0*llX", width, static_cast<unsigned long long>(value));
  return text;
}

// An address or a 32-bit field: eight digits, sixteen when it needs more than 32 bits.
inline std::string hex32(uint64_t value) { return hex(value, value > 0xFFFFFFFFull ? 16 : 8); }

// The registry form, upper case: 8-4-4-4-12 digits, the first three fields as numbers.
inline std::string guid_text(const EFI_GUID &guid) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", guid.Data1, guid.Data2,
                guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  return text;
}

// A zero-ended (or view-ended) UTF-16 string, in printable ASCII with \u escapes for the rest.
std::string utf16_text(FLASH_VIEW text);

}  // namespace flash
