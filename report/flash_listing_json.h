// The --inspect listing as JSON: every record of a flash file with its offset in the file, its
// address where the base is known, its fields in the PI standard's names, and the notes and
// problems the listing in words gives. The shape is docs/json-report.md's, and
// docs/schemas/flash-listing.schema.json holds it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "sim/flash_contents.h"

namespace capsule_tool {

// The listing's shape; raised when a field changes its meaning or encoding.
inline constexpr int kJsonListingVersion = 1;

nlohmann::ordered_json inspect_json(const capsule_sim::FlashContents &contents, std::optional<uint64_t> base);

}  // namespace capsule_tool
