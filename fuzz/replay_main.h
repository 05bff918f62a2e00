// The command line shared by the replay programs: every input in the folders given, each
// run through one fuzz target's checks, with the tools' one-line errors for a bad path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "scenario/scenario.h"

namespace capsule_fuzz {

struct ReplayTarget {
  const char *program;
  const char *description;  // the first lines of --help
  const char *inputs;       // what one input is, counted: "boots"
  void (*check)(const uint8_t *data, size_t size);
  // When set, --emit INPUT prints what an input decodes to, as a simulator scenario.
  capsule_tool::Scenario (*decode)(const uint8_t *data, size_t size) = nullptr;
};

int replay_main(const ReplayTarget &target, int argc, char **argv);

}  // namespace capsule_fuzz
