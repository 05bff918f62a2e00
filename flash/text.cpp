// Name forms of the writers' messages.
#include "flash/text.h"

#include <cstdio>

namespace flash {

std::string utf16_text(FLASH_VIEW text) {
  std::string out;
  for (uint32_t at = 0; ViewHolds(text, at, 2); at += 2) {
    uint16_t c = ViewRead16(text, at);
    if (c == 0) break;
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", c);
      out += escape;
    }
  }
  return out;
}

}  // namespace flash
