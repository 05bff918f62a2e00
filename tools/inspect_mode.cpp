// capsule-handoff-sim --inspect: what a flash file holds, listed in the PI standard's names;
// nothing is run.
#include <iostream>

#include "report/flash_listing_json.h"
#include "report/flash_report.h"
#include "sim/flash_contents.h"
#include "tools/simulator.h"

namespace capsule_handoff_sim {

int inspect(const Options &options) {
  std::vector<uint8_t> bytes = read_file(options.inspect_file);
  // Files are read up to 256 MiB, so an image always fits below 4 GiB.
  capsule_sim::FlashContents contents;
  try {
    contents = capsule_sim::read_flash_contents(bytes);
  } catch (const capsule_sim::FlashInputError &error) {
    throw BadInput{options.inspect_file + ": " + error.what()};
  }
  uint64_t base = flash_base(options, capsule_sim::flash_mapped_size(contents));
  // A base given places the file as --flash would, and is refused where --flash refuses it.
  if (!options.flash_base.empty()) {
    if (contents.kind != capsule_sim::FlashKind::Image) {
      throw BadInput{options.inspect_file + ": " +
                     capsule_sim::FlashInputError(0, "not a flash image of firmware volumes, which is all a "
                                                     "--flash-base places")
                         .what()};
    }
    try {
      capsule_sim::check_flash_base(base, capsule_sim::flash_mapped_size(contents));
    } catch (const std::invalid_argument &error) {
      throw BadInput{std::string("--flash-base: ") + error.what()};
    }
  }
  if (options.json) {
    std::cout << capsule_tool::inspect_json(contents, base).dump(2) << "\n";
  } else {
    std::cout << capsule_tool::inspect_text(contents, base);
  }
  return 0;
}

}  // namespace capsule_handoff_sim
