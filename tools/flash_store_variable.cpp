// capsule-handoff-sim --flash with the built-in boot: the flash image's own store serves
// "CapsuleUpdateData" when it holds one, as on a board, and the built-in descriptor list is
// laid where that value names; the report's first line says which source served it.
#include <algorithm>

#include "records/capsule_update_variable.h"
#include "sim/guid_and_hex.h"
#include "tools/simulator.h"

namespace capsule_handoff_sim {
namespace {

constexpr const char *kVariable = "\"CapsuleUpdateData\"";

// The copy of the update variable a read of the store finds, if the flash holds one.
const capsule_sim::VariableInfo *store_variable(const capsule_sim::FlashContents &contents) {
  for (const capsule_sim::VolumeInfo &volume : contents.volumes) {
    if (!volume.store) continue;
    for (const capsule_sim::VariableInfo &variable : volume.store->variables) {
      if (variable.live && variable.name == CAPSULE_UPDATE_VARIABLE_NAME &&
          capsule_sim::guids_equal(variable.vendor, CAPSULE_UPDATE_VARIABLE_VENDOR))
        return &variable;
    }
  }
  return nullptr;
}

bool overlaps(uint64_t start, uint64_t length, uint64_t other, uint64_t other_length) {
  return start < other + other_length && other < start + length;
}

// Why the built-in list cannot lie at `address`, or nothing when it can: it must not cover
// another region of the boot or the flash, and must end below 4 GiB.
std::string why_not_there(const capsule_tool::Scenario &scenario, size_t list, uint64_t address,
                          const capsule_sim::Dispatcher &dispatcher) {
  uint64_t length = capsule_tool::region_bytes(scenario.memory[list]).size();
  if (address > 0x100000000ull - length) return "the list would not end below 4 GiB";
  for (size_t i = 0; i < scenario.memory.size(); ++i) {
    if (i == list) continue;
    const capsule_tool::MemoryRegion &other = scenario.memory[i];
    if (overlaps(address, length, other.address, capsule_tool::region_bytes(other).size()))
      return "the list would cover the capsule at " + capsule_sim::hex32(other.address);
  }
  if (overlaps(address, length, dispatcher.base(), dispatcher.bytes().size())) return "that is the flash";
  return "";
}

}  // namespace

void take_variable_from_flash_store(const Options &options, const std::optional<capsule_sim::Dispatcher> &dispatcher,
                                    Loaded &loaded) {
  if (!dispatcher || !options.scenario_file.empty() || !options.capsule_file.empty()) return;
  const capsule_sim::VariableInfo *variable = store_variable(dispatcher->contents());
  if (variable == nullptr) {
    loaded.source += std::string(", its ") + kVariable + " its own (the flash image's store holds none)";
    return;
  }
  capsule_tool::Scenario &scenario = loaded.scenario;
  scenario.variable.reset();  // the store serves it
  std::string from = std::string(", its ") + kVariable + " from the flash image's store";
  if (variable->data.size() != sizeof(uint64_t)) {
    loaded.source += from + " (" + std::to_string(variable->data.size()) + " bytes, not an address)";
    return;
  }
  uint64_t value = 0;
  for (size_t i = 0; i < sizeof value; ++i) value |= static_cast<uint64_t>(variable->data[i]) << (8 * i);
  // The module follows the value through its low 32 bits; the list is laid where it looks.
  uint64_t address = static_cast<uint32_t>(value);
  from += " (" + capsule_sim::hex32(value) + ")";
  auto list = std::find_if(scenario.memory.begin(), scenario.memory.end(), [](const capsule_tool::MemoryRegion &r) {
    return std::holds_alternative<std::vector<capsule_tool::Descriptor>>(r.content);
  });
  if (list == scenario.memory.end()) return;
  std::string why = why_not_there(scenario, static_cast<size_t>(list - scenario.memory.begin()), address, *dispatcher);
  if (!why.empty()) {
    loaded.source += from + ", which names memory the built-in list cannot take (" + why + "); the list stays at " +
                     capsule_sim::hex32(list->address);
    return;
  }
  list->address = address;
  loaded.source += from + ", the built-in list laid there";
}

}  // namespace capsule_handoff_sim
