// The one way the tools read a file they are given: a scenario, a capsule, an image, a
// fuzz input. Whatever stops it is one message naming the file.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace capsule_tool {

// The most any tool reads: as much as a scenario can place.
inline constexpr uint64_t kMaxInputFile = 256ull << 20;

// A file that cannot be used; what() names the file and the problem ("x.json: a directory,
// not a file"), with the name as given: print it through one_line().
struct InputFileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads the whole file, refusing it as soon as more than `limit` bytes have come. The size
// is what was read, never what the file claims, so a device that never ends is refused too.
std::vector<uint8_t> read_input_file(const std::string &path, uint64_t limit = kMaxInputFile);

}  // namespace capsule_tool
