// What the simulator tells the user of a capsule file beside the run: what the module will
// do with the capsule's kind, and every place where the header and the file disagree, each
// marked with whether it changes the module's answer or the module never looks at it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/guid.h"

namespace capsule_tool {

struct CapsuleNote {
  std::string text;
  bool changes_answer = false;
};

// The header's fields, and the size of the file they describe.
struct CapsuleFileFacts {
  EFI_GUID guid = {};
  uint32_t header_size = 0;
  uint32_t flags = 0;
  uint32_t image_size = 0;
  uint64_t file_size = 0;
};

// Nothing for a file too short to hold an EFI_CAPSULE_HEADER.
std::optional<CapsuleFileFacts> capsule_file_facts(const std::vector<uint8_t> &file);

// `via_hob`: the capsule is found through a capsule HOB, not through the descriptor list.
std::vector<CapsuleNote> capsule_notes(const CapsuleFileFacts &facts, bool via_hob);

}  // namespace capsule_tool
