// What a dispatch from flash did as bytes, so that a dispatch made in a confined child comes
// back as the same DispatchRecord, each PEIM's run with it as the record stream its
// Foundation wrote. What lies in the flash is not
// sent: the reader is given the contents the parent read itself, and refuses a stream
// that is short, too long, holds a value outside its type or names a file the contents lack.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "sim/dispatch_record.h"
#include "sim/flash_contents.h"

namespace capsule_sim {

struct WireError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::vector<uint8_t> encode_dispatch(const DispatchRecord &record);
// Throws WireError for bytes that encode_dispatch did not write for these contents.
DispatchRecord decode_dispatch(const std::vector<uint8_t> &bytes, const FlashContents &contents);

}  // namespace capsule_sim
