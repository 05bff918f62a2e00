// What lies in flash and what a dispatch from it did, in words and as JSON, in the PI
// standard's names: the listing of --inspect and the dispatch part of a run's report.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sim/dispatch_trace.h"
#include "sim/flash_contents.h"

namespace capsule_tool {

// "EFI_FV_FILETYPE_PEIM", "EFI_SECTION_TE", or the number for a type without a name.
std::string file_type_name(uint8_t type);
std::string section_type_name(uint8_t type);
// The postfix opcodes with their operands: "PUSH EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID END".
std::string expression_text(const std::vector<capsule_sim::DependencyOp> &expression);
// The same, one opcode with its operand to an element: ["PUSH F894643D-...", "END"]; null for none.
nlohmann::ordered_json expression_json(const std::optional<std::vector<capsule_sim::DependencyOp>> &expression);
// "EFI_FILE_DATA_VALID" for the highest state bit set; "VAR_ADDED" and the like for a variable.
std::string file_state_name(uint8_t state_bits);
std::string variable_state_name(uint8_t state);
// "BIOS", "management engine", ... for a flash descriptor's region index (0-4).
std::string region_name(uint32_t index);

// The listing of an input: every volume, file, section, image and variable, with offsets
// in the input, and addresses when `base` places an image in the address space.
std::string inspect_text(const capsule_sim::FlashContents &contents, std::optional<uint64_t> base);

// The dispatch part of a report.
std::string dispatch_text(const capsule_sim::DispatchTrace &dispatch, const std::string &flash_name);
nlohmann::ordered_json dispatch_json(const capsule_sim::DispatchTrace &dispatch);

// Why the PEIM `name` never ran, or why its run faulted where it did (a write to flash that
// is mapped read-only); nothing when it ran and neither applies.
std::optional<std::string> dispatch_reason(const capsule_sim::DispatchTrace &dispatch, const EFI_GUID &name);

}  // namespace capsule_tool
