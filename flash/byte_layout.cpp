// The writers' helpers that are more than a store: out of line, as each writer calls them.
#include "flash/byte_layout.h"

namespace flash::layout {

void append(bytes &out, const bytes &more) { out.insert(out.end(), more.begin(), more.end()); }

bytes utf16z(const std::u16string &text) {
  bytes out;
  for (char16_t c : text) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

}  // namespace flash::layout
