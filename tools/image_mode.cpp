// capsule-handoff-sim --image: the module's IA32 PE32 image, loaded by the simulator's own
// loader and run once in a confined child.
#include "tools/image_run.h"
#include "tools/simulator.h"

namespace capsule_handoff_sim {

void load_image(const Options &options, std::optional<capsule_sim::Pe32Image> &image, EFI_PEIM_ENTRY_POINT2 &entry) {
  if (options.image_file.empty()) return;
  std::vector<uint8_t> bytes = read_file(options.image_file);
  try {
    image.emplace(std::move(bytes));
    entry = image->load();
  } catch (const capsule_sim::ImageError &error) {
    throw BadInput{options.image_file + ": " + error.what()};
  }
}

void run_image(const Options &options, EFI_PEIM_ENTRY_POINT2 entry, const capsule_sim::Pe32Image &image,
               unsigned time_limit, capsule_sim::Platform &platform, RunState &state) {
  try {
    capsule_tool::run_image_confined(platform, entry, image, time_limit, state.report, state.image_trace);
  } catch (const capsule_sim::ConfinementError &error) {
    throw BadInput{options.image_file + ": cannot be run confined, so it is not run: " + error.what()};
  }
}

}  // namespace capsule_handoff_sim
