// Replays the seeds of the flash-reader fuzzer through its checks, in an ordinary build.
#include "fuzz/flash_input.h"
#include "fuzz/replay_main.h"

int main(int argc, char **argv) {
  const capsule_fuzz::ReplayTarget flash_inputs = {
      "flash_input_replay",
      "Replays inputs of the flash-reader fuzzer: each file is read, in guarded memory, as a flash image, as the "
      "files of a volume, as sections, as a TE and a PE32 image, as a dependency expression and as a variable "
      "store, and checked.",
      "inputs",
      capsule_fuzz::check_flash_input,
  };
  return capsule_fuzz::replay_main(flash_inputs, argc, argv);
}
