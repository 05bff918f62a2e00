// The files users write by hand for the simulator, fuzzed: one input read both as a
// scenario and as a capsule file. A failing property aborts with what failed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace capsule_fuzz {

// Reading may refuse the input only with its documented error (ScenarioError for a
// scenario, std::invalid_argument for a capsule file), on one line; whatever it takes
// must come back the same through scenario_to_json.
void check_tool_input(const uint8_t *data, size_t size);

}  // namespace capsule_fuzz
