// The typed records of a run as bytes, so that a run made in another process (a confined
// child) comes back as the same RunRecord and RunResult. The reader trusts nothing: a
// stream that is short, too long or holds a value outside its type is refused.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "sim/run_record.h"

namespace capsule_sim {

struct WireError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::vector<uint8_t> encode_run(const RunResult &result, const RunRecord &record);
// Throws WireError for bytes that encode_run did not write.
void decode_run(const std::vector<uint8_t> &bytes, RunResult &result, RunRecord &record);

}  // namespace capsule_sim
