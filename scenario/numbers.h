// Numbers as the tools take them, in options and scenario fields alike: decimal or 0x hex,
// never octal, checked against the range of the field they are for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace capsule_tool {

// The value of `text` when it is a decimal number without a leading zero, or 0x (or 0X)
// and hex digits, and at most `max`. Otherwise nothing, and `problem` says why in words
// that can follow "place: ".
std::optional<uint64_t> parse_number(std::string_view text, uint64_t max, std::string &problem);

}  // namespace capsule_tool
