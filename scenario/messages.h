// The tools' error messages are one line each: user text inside them is shown escaped
// and cut short, so that a key or a value can never break or flood the line.
#pragma once

#include <string>
#include <string_view>

namespace capsule_tool {

// `text` with control characters and backslashes escaped, cut to its first 64 bytes.
std::string shown(std::string_view text);
// shown(text) in double quotes.
std::string in_quotes(std::string_view text);
// A whole message on one line: every line break and control character escaped.
std::string one_line(std::string_view text);

}  // namespace capsule_tool
