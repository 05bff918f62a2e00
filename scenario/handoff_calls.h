// The hand-offs of a run, worked out from its records: each call of the stand-in's
// HandleCapsule, the capsule it received and the first bytes there.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sim/run_trace.h"

namespace capsule_tool {

struct Handoff {
  uint32_t capsule_base = 0;
  std::optional<capsule_sim::GuidBytes> first_bytes;  // none where nothing readable lies
};

// In the order of the calls.
std::vector<Handoff> handoffs(const capsule_sim::RunTrace &record);

}  // namespace capsule_tool
