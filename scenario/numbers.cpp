// One reading of a number for every option and field, so that "010" means the same (a
// mistake) everywhere and "0" is a number wherever a number is taken.
#include "scenario/numbers.h"

#include "report/names.h"
#include "scenario/messages.h"

namespace capsule_tool {
namespace {

std::optional<uint8_t> digit_value(char c, unsigned base) {
  unsigned value = 0;
  if (c >= '0' && c <= '9') {
    value = static_cast<unsigned>(c - '0');
  } else if (c >= 'a' && c <= 'f') {
    value = static_cast<unsigned>(c - 'a') + 10;
  } else if (c >= 'A' && c <= 'F') {
    value = static_cast<unsigned>(c - 'A') + 10;
  } else {
    return std::nullopt;
  }
  if (value >= base) return std::nullopt;
  return static_cast<uint8_t>(value);
}

std::string not_a_number(std::string_view text) {
  return in_quotes(text) + " is not a number (decimal, or hex after 0x)";
}

}  // namespace

std::optional<uint64_t> parse_number(std::string_view text, uint64_t max, std::string &problem) {
  if (!text.empty() && text.front() == '-') {
    problem = "a number must not be negative, got " + in_quotes(text);
    return std::nullopt;
  }
  unsigned base = 10;
  std::string_view digits = text;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    digits = text.substr(2);
  } else if (text.size() >= 2 && text[0] == '0' && digit_value(text[1], 10)) {
    problem =
        in_quotes(text) + " has a leading zero, which is never read as octal: write it without, or in hex after 0x";
    return std::nullopt;
  }
  if (digits.empty()) {
    problem = not_a_number(text);
    return std::nullopt;
  }
  uint64_t value = 0;
  bool too_large = false;
  for (char c : digits) {
    auto digit = digit_value(c, base);
    if (!digit) {
      problem = not_a_number(text);
      return std::nullopt;
    }
    if (*digit > max || value > (max - *digit) / base) too_large = true;
    if (!too_large) value = value * base + *digit;
  }
  if (too_large) {
    problem = in_quotes(text) + " is larger than " + capsule_sim::hex(max);
    return std::nullopt;
  }
  return value;
}

}  // namespace capsule_tool
