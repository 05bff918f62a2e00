// The byte streams the wire forms of records are written with and read from: plain
// little-endian numbers, an optional as a byte (0 or 1) before its value, a list as a
// 32-bit count before its items. The reader refuses a stream that ends too soon or holds a
// value outside its type.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "sim/dispatch_record_wire.h"
#include "sim/run_record.h"

namespace capsule_sim::wire {

// No list of a run comes near this; a count above it is damage, not data.
constexpr uint32_t kMostItems = 1u << 24;

// Appends values to one growing byte vector, which Reader below walks from front to back with a
// single offset. The stream holds no tags or names, so a value has to be read by the Reader method
// that matches the Writer method, in the order of writing.
class Writer {
 public:
  void u8(uint8_t value) { bytes_.push_back(value); }
  void u16(uint16_t value) { number(value, 2); }
  void u32(uint32_t value) { number(value, 4); }
  void u64(uint64_t value) { number(value, 8); }
  void flag(bool value) { u8(value ? 1 : 0); }
  void guid(const EFI_GUID &guid) {
    // Copies the struct as it lies in memory, so its number fields have the host's byte order.
    const auto *raw = reinterpret_cast<const uint8_t *>(&guid);
    bytes_.insert(bytes_.end(), raw, raw + sizeof guid);
  }
  void guid_bytes(const GuidBytes &bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
  void optional_u32(const std::optional<uint32_t> &value) {
    flag(value.has_value());
    if (value) u32(*value);
  }
  void optional_u64(const std::optional<uint64_t> &value) {
    flag(value.has_value());
    if (value) u64(*value);
  }
  void blob(const std::vector<uint8_t> &bytes) {
    u32(static_cast<uint32_t>(bytes.size()));
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  }
  std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  void number(uint64_t value, int size) {
    // Lowest byte first: 0x1234 with size 2 is written as 34 12. Bits above size are dropped.
    for (int i = 0; i < size; ++i) bytes_.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
  std::vector<uint8_t> bytes_;
};

class Reader {
 public:
  // Keeps a reference, so the vector has to outlive the Reader and stay unchanged.
  explicit Reader(const std::vector<uint8_t> &bytes) : bytes_(bytes) {}
  uint8_t u8() { return static_cast<uint8_t>(number(1)); }
  uint16_t u16() { return static_cast<uint16_t>(number(2)); }
  uint32_t u32() { return static_cast<uint32_t>(number(4)); }
  uint64_t u64() { return number(8); }
  bool flag() {
    uint8_t value = u8();
    // The offset has already passed the byte, so at_ - 1 is where it lies.
    if (value > 1) throw WireError("a flag byte of " + std::to_string(value) + " at " + std::to_string(at_ - 1));
    return value == 1;
  }
  template <typename Enum>
  Enum enumerated(Enum last) {
    uint8_t value = u8();
    if (value > static_cast<uint8_t>(last)) throw WireError("a value out of range at " + std::to_string(at_ - 1));
    return static_cast<Enum>(value);
  }
  // Bounds a count before a caller loops or reserves by it; kMostItems itself still passes.
  uint32_t count() {
    uint32_t value = u32();
    if (value > kMostItems) throw WireError("a count of " + std::to_string(value) + " at " + std::to_string(at_ - 4));
    return value;
  }
  EFI_GUID guid() {
    EFI_GUID guid;
    std::memcpy(&guid, take(sizeof guid), sizeof guid);
    return guid;
  }
  GuidBytes guid_bytes() {
    GuidBytes bytes;
    std::memcpy(bytes.data(), take(bytes.size()), bytes.size());
    return bytes;
  }
  // The condition runs first, so the flag byte is consumed before the value.
  std::optional<uint32_t> optional_u32() { return flag() ? std::optional<uint32_t>(u32()) : std::nullopt; }
  std::optional<uint64_t> optional_u64() { return flag() ? std::optional<uint64_t>(u64()) : std::nullopt; }
  std::vector<uint8_t> blob() {
    uint32_t length = u32();
    // The length needs no cap of its own: take refuses more than the bytes left, before a vector
    // is allocated.
    const uint8_t *from = take(length);
    return std::vector<uint8_t>(from, from + length);
  }
  bool at_end() const { return at_ == bytes_.size(); }

 private:
  const uint8_t *take(size_t length) {
    // Testing length against the size first keeps the subtraction from wrapping. With 10 bytes and
    // at_ 8, a length of 2 passes (8 > 8 is false) and a length of 4 throws (8 > 6).
    if (length > bytes_.size() || at_ > bytes_.size() - length) throw WireError("the records end too soon");
    const uint8_t *from = bytes_.data() + at_;
    at_ += length;
    return from;
  }
  uint64_t number(int size) {
    const uint8_t *from = take(size);
    uint64_t value = 0;
    for (int i = 0; i < size; ++i) value |= static_cast<uint64_t>(from[i]) << (8 * i);
    return value;
  }
  const std::vector<uint8_t> &bytes_;
  size_t at_ = 0;
};

}  // namespace capsule_sim::wire
