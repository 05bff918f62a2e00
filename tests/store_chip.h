// A variable store's chip on the host: a byte array that programs as flash does (bits only
// cleared), can be read-only (it answers 0x90 and keeps its bytes), and can lose power after
// a given number of programs (it answers no status and takes nothing more).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "flash/variable_store_writer.h"

namespace store_test {

struct ByteChip {
  std::vector<uint8_t> bytes;
  bool read_only = false;
  size_t power_lasts = std::numeric_limits<size_t>::max();  // programs before the cut
  size_t programs = 0;
  bool raised_a_bit = false;  // a program asked for a 0 bit to become 1

  static UINT8 program(VOID *context, UINT32 offset, UINT8 value) {
    ByteChip &chip = *static_cast<ByteChip *>(context);
    if (chip.programs == chip.power_lasts || offset >= chip.bytes.size()) return 0;
    chip.programs++;
    if (chip.read_only) return FLASH_STATUS_READ_ONLY;
    if ((value & ~chip.bytes[offset]) != 0) chip.raised_a_bit = true;
    chip.bytes[offset] &= value;
    return FLASH_STATUS_READY;
  }
  VARIABLE_WRITE_PORT port() { return {this, &ByteChip::program}; }
};

inline VARIABLE_STORE store_of(const std::vector<uint8_t> &bytes) {
  VARIABLE_STORE store{};
  ReadVariableStore({bytes.data(), static_cast<UINT32>(bytes.size()), 0}, &store);
  return store;
}

// Writes the variable into the chip's store through the writer.
inline VARIABLE_WRITE_RESULT write(ByteChip &chip, const std::u16string &name, const EFI_GUID &vendor,
                                   const std::vector<uint8_t> &data, uint32_t attributes = 7) {
  VARIABLE_STORE store = store_of(chip.bytes);
  VARIABLE_WRITE_PORT port = chip.port();
  return WriteVariable(&store, &port, name.c_str(), &vendor, attributes, data.data(),
                       static_cast<UINT32>(data.size()));
}

// The live value of the variable as the project's reader finds it; empty with found false
// when there is none.
struct Read {
  bool found = false;
  std::vector<uint8_t> value;
};
inline Read read(const std::vector<uint8_t> &bytes, const std::u16string &name, const EFI_GUID &vendor) {
  VARIABLE_STORE store = store_of(bytes);
  STORED_VARIABLE variable;
  if (FindVariable(&store, name.c_str(), &vendor, &variable).Problem != FlashOk) {
    return {};
  }
  return {true, {variable.Data.Bytes, variable.Data.Bytes + variable.Data.Size}};
}

}  // namespace store_test
