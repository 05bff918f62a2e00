// What lies in flash, fuzzed: one input read by every flash reader, in guarded memory. A
// failing property aborts with what failed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace capsule_fuzz {

// The input is copied to the end of a page with an inaccessible page after it and before
// it, so that a read outside it faults. Read as: a flash image (every volume, file,
// section, dependency expression, TE and PE32 image and variable store in it); the files
// of a volume that begins with them; a list of sections; a TE image; a PE32 image; a
// dependency expression; a variable store. Every walk must advance, every view it returns
// must lie inside the input, and every problem must be one the readers name.
void check_flash_input(const uint8_t *data, size_t size);

}  // namespace capsule_fuzz
