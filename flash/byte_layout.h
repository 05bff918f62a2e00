// What every host-side writer of a flash format shares: the bytes it returns, the error it
// throws for an input that cannot be written, and the little-endian stores it lays a record's
// fields with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "records/guid.h"

namespace flash {

using bytes = std::vector<uint8_t>;

// A writer's input that cannot be written (an image that does not read, a file too large).
struct write_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The writers' own helpers, apart so that no caller of a writer meets them.
namespace layout {

inline void put16(bytes &out, size_t at, uint16_t value) { std::memcpy(out.data() + at, &value, sizeof value); }
inline void put32(bytes &out, size_t at, uint32_t value) { std::memcpy(out.data() + at, &value, sizeof value); }
inline void put64(bytes &out, size_t at, uint64_t value) { std::memcpy(out.data() + at, &value, sizeof value); }
inline void put_guid(bytes &out, size_t at, const EFI_GUID &guid) { std::memcpy(out.data() + at, &guid, sizeof guid); }
inline void put24(bytes &out, size_t at, uint32_t value) {
  out[at] = static_cast<uint8_t>(value);
  out[at + 1] = static_cast<uint8_t>(value >> 8);
  out[at + 2] = static_cast<uint8_t>(value >> 16);
}
inline uint32_t get32(const bytes &in, size_t at) {
  uint32_t value;
  std::memcpy(&value, in.data() + at, sizeof value);
  return value;
}

void append(bytes &out, const bytes &more);

// The text as UTF-16LE with its terminating zero, as names lie in sections and the store.
bytes utf16z(const std::u16string &text);

inline uint32_t align(uint64_t value, uint32_t alignment) {
  return static_cast<uint32_t>((value + alignment - 1) & ~static_cast<uint64_t>(alignment - 1));
}

inline uint8_t sum8(const uint8_t *data, size_t size) {
  uint8_t sum = 0;
  for (size_t i = 0; i < size; ++i) sum = static_cast<uint8_t>(sum + data[i]);
  return sum;
}

}  // namespace layout
}  // namespace flash
