// The events the emulated-PC test firmware (a test harness, not product) writes to the debug
// console, decoded into types, and each told in words.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace capsule_machine {

struct Started {
  uint32_t version = 0;
};
// Paging is on: what was placed, and where the probes touch memory.
struct GuardOn {
  uint32_t pages_placed = 0;
  uint32_t page_tables = 0;
  uint32_t frames_end = 0;
  uint32_t read_probe_eip = 0;
  uint32_t write_probe_eip = 0;
  uint32_t push_probe_eip = 0;
  uint32_t ud2_probe_eip = 0;
};
struct BytesRead {
  uint32_t address = 0;
  std::vector<uint8_t> bytes;
};
struct Written {
  uint32_t address = 0;
  uint32_t value = 0;
};
struct Pushed {
  uint32_t stack_pointer = 0;
};
struct PageFault {
  uint32_t address = 0;  // CR2
  uint32_t error_code = 0;
  uint32_t eip = 0;
};
struct Exception {
  uint32_t vector = 0;
  uint32_t error_code = 0;
  uint32_t eip = 0;
};
// A fault while delivering a fault, reported by the double-fault task: the interrupted task's
// EIP and ESP, and CR2.
struct DoubleFault {
  uint32_t eip = 0;
  uint32_t esp = 0;
  uint32_t cr2 = 0;
};
struct Refused {
  uint32_t reason = 0;  // a MACHINE_REFUSAL
  uint32_t where = 0;
};
struct Finished {};
// The operating system's half: what it staged, the store writer's answer, a cut it made.
struct Staged {
  uint32_t list_address = 0;
  uint32_t capsule_size = 0;
  uint32_t data_blocks = 0;
  uint32_t arrays = 0;
};
struct StoreWrite {
  uint32_t status = 0;  // a VARIABLE_WRITE_STATUS
  uint32_t offset = 0;
  uint32_t chip_status = 0;
  uint32_t programs = 0;
};
struct Cut {
  uint32_t programs = 0;
  uint32_t cut_by = 0;  // MACHINE_CUT_POWER or MACHINE_CUT_WARM_RESET
};
// An event of the Foundation's stream (foundation/event_stream.h), kept as it came with where
// it lay on the console: qemu/machine_scenario reads them with the one decoder.
struct FoundationEvent {
  uint16_t type = 0;
  std::vector<uint8_t> body;
  size_t offset = 0;
};

using Event = std::variant<Started, GuardOn, BytesRead, Written, Pushed, PageFault, Exception, DoubleFault, Refused,
                            Finished, Staged, StoreWrite, Cut, FoundationEvent>;

struct DecodedEvents {
  std::vector<Event> events;
  std::optional<std::string> problem;  // what could not be decoded, and where; events up to it are kept
};

DecodedEvents decode_events(std::span<const uint8_t> console);

// One line for an event: "page fault at 0x00005000 (a read of a page not present), EIP 0xFFFFEE56".
std::string describe(const Event &record);
// What a page fault's error code says: "a write to a read-only page".
std::string page_fault_access(uint32_t error_code);
// Why the firmware refused, with the page or offset it names.
std::string refusal_text(uint32_t reason, uint32_t where);

}  // namespace capsule_machine
