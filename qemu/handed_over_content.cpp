// The hand-off from the generic PPI-call events (scenario/handoff_calls), the bytes from the
// memory the run left (qemu/guest_memory), the digest by qemu/sha256.
#include "qemu/handed_over_content.h"

#include <cstddef>
#include <stdexcept>

#include "qemu/guest_memory.h"
#include "qemu/sha256.h"
#include "records/capsule.h"
#include "scenario/handoff_calls.h"

namespace capsule_machine {

std::optional<HandedOverContent> handed_over_content(const capsule_sim::RunTrace &record,
                                                     const std::string &memory_file,
                                                     std::span<const uint8_t> capsule_file) {
  std::vector<capsule_tool::Handoff> handoffs = capsule_tool::handoffs(record);
  if (handoffs.empty()) return std::nullopt;
  HandedOverContent content;
  content.address = handoffs.front().capsule_base;
  content.file_digest = sha256(capsule_file);
  auto header = read_guest_memory(memory_file, content.address, sizeof(EFI_CAPSULE_HEADER));
  if (!header) return content;
  uint32_t size = 0;
  for (size_t index = 0; index < sizeof size; ++index) {
    size |= uint32_t{(*header)[offsetof(EFI_CAPSULE_HEADER, CapsuleImageSize) + index]} << (8 * index);
  }
  content.image_size = size;
  if (auto bytes = read_guest_memory(memory_file, content.address, size)) content.digest = sha256(*bytes);
  return content;
}

}  // namespace capsule_machine
