// Replays the checked-in seed corpus and every input that ever failed through the same
// checks, in an ordinary build: a failing property aborts with its number.
//
//   fuzz_replay FOLDER...        replay every input in the folders
//   fuzz_replay --emit INPUT     print the boot an input decodes to, as a simulator scenario
#include "fuzz/boot_check.h"
#include "fuzz/boot_input.h"
#include "fuzz/replay_main.h"

int main(int argc, char **argv) {
  const capsule_fuzz::ReplayTarget boots = {
      "fuzz_replay",
      "Replays fuzz inputs, each decoded to a whole boot, run once and checked against every property.",
      "boots",
      // A boot skipped as unplaceable happens only in a 32-bit process, where no replay runs.
      [](const uint8_t *data, size_t size) { capsule_fuzz::run_and_check_bytes(data, size); },
      capsule_fuzz::decode_boot,
  };
  return capsule_fuzz::replay_main(boots, argc, argv);
}
