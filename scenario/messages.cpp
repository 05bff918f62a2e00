// Escaping for one-line messages.
#include "scenario/messages.h"

#include <cstdio>

namespace capsule_tool {
namespace {

constexpr size_t kShownBytes = 64;

void append_escaped(std::string &out, char c) {
  auto byte = static_cast<unsigned char>(c);
  if (c == '\n') {
    out += "\\n";
  } else if (c == '\t') {
    out += "\\t";
  } else if (c == '\r') {
    out += "\\r";
  } else if (byte < 0x20 || byte == 0x7F) {
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\x%02X", byte);
    out += escape;
  } else {
    out += c;
  }
}

}  // namespace

std::string shown(std::string_view text) {
  // Cut at the start of a character, never inside one.
  size_t end = text.size() > kShownBytes ? kShownBytes : text.size();
  while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  std::string out;
  for (size_t i = 0; i < end; ++i) {
    if (text[i] == '\\') {
      out += "\\\\";
    } else {
      append_escaped(out, text[i]);
    }
  }
  if (end < text.size()) out += "...";
  return out;
}

std::string in_quotes(std::string_view text) { return "\"" + shown(text) + "\""; }

std::string one_line(std::string_view text) {
  std::string out;
  for (char c : text) append_escaped(out, c);
  return out;
}

}  // namespace capsule_tool
