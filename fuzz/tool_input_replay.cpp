// Replays the seeds of the simulator-input fuzzer (scenario files and capsule files)
// through its checks, in an ordinary build.
#include "fuzz/replay_main.h"
#include "fuzz/tool_input.h"

int main(int argc, char **argv) {
  const capsule_fuzz::ReplayTarget tool_inputs = {
      "tool_input_replay",
      "Replays inputs of the simulator-input fuzzer: each file is read as a scenario and as a capsule file, and "
      "checked.",
      "inputs",
      capsule_fuzz::check_tool_input,
  };
  return capsule_fuzz::replay_main(tool_inputs, argc, argv);
}
