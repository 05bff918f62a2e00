// The content proven: the capsule as HandleCapsule received it on the emulated PC (its
// header's CapsuleImageSize bytes, read from the memory the run left at the address the
// hand-off got) and its SHA-256 beside the capsule file's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qemu/sha256.h"
#include "sim/run_trace.h"

namespace capsule_machine {

struct HandedOverContent {
  uint32_t address = 0;                    // what HandleCapsule received
  std::optional<uint32_t> image_size;      // the header's CapsuleImageSize, where the header reads
  std::optional<Sha256> digest;            // of those bytes, where all of them read
  Sha256 file_digest = {};                 // of the capsule file
  bool equal() const { return digest && *digest == file_digest; }
};

// The first hand-off of the run's records; nothing when the module handed nothing over.
std::optional<HandedOverContent> handed_over_content(const capsule_sim::RunTrace &record,
                                                     const std::string &memory_file,
                                                     std::span<const uint8_t> capsule_file);

}  // namespace capsule_machine
