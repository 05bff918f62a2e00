// What one run of a PEIM did, as plain typed data: every call (of a service, or of a PPI
// installed from outside the Foundation) with its arguments and outputs, status codes, pages,
// copies, HOBs, the boot mode after and the result. Whatever runs a PEIM (the host platform, a flash dispatcher, an emulated PC)
// produces these events; only the tools turn them into text.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "foundation/event_stream.h"
#include "records/boot_mode.h"
#include "records/guid.h"
#include "records/status.h"
#include "records/status_code.h"

namespace capsule_sim {

// The services and the fields of a call, as the one event stream numbers them.
using Service = FOUNDATION_SERVICE;
using Field = FOUNDATION_FIELD;

// One argument or output. `kind` says which member holds it and how it reads.
struct CallValue {
  using Kind = FOUNDATION_VALUE_KIND;
  Field field = Field::Data;
  Kind kind = Kind::Null;
  uint64_t number = 0;
  EFI_GUID guid = {};
  std::u16string name;

  static CallValue make(Field field, Kind kind, uint64_t number = 0) {
    CallValue value;
    value.field = field;
    value.kind = kind;
    value.number = number;
    return value;
  }
  static CallValue null(Field field) { return make(field, Kind::Null); }
  static CallValue address(Field field, uint64_t value) { return make(field, Kind::Address, value); }
  static CallValue of_number(Field field, uint64_t value) { return make(field, Kind::Number, value); }
  static CallValue count(Field field, uint64_t value) { return make(field, Kind::Count, value); }
  static CallValue code(Field field, uint32_t value) { return make(field, Kind::Code, value); }
  static CallValue unreadable_guid(Field field, uint64_t at) { return make(field, Kind::UnreadableGuid, at); }
  static CallValue host_pointer(Field field) { return make(field, Kind::HostPointer); }
  static CallValue of_guid(Field field, const EFI_GUID &guid) {
    CallValue value = make(field, Kind::Guid);
    value.guid = guid;
    return value;
  }
  static CallValue of_name(Field field, std::u16string name) {
    CallValue value = make(field, Kind::Name);
    value.name = std::move(name);
    return value;
  }
};

using GuidBytes = std::array<uint8_t, 16>;

// A function of a PPI installed from outside the Foundation: the PPI's GUID and the
// function's place in its structure. What it is called is the scenario layer's to say.
struct PpiFunction {
  EFI_GUID guid = {};
  uint8_t function = 0;
  bool operator==(const PpiFunction &other) const {
    return function == other.function && std::memcmp(&guid, &other.guid, sizeof guid) == 0;
  }
};

struct ServiceCall {
  Service service = Service::GetBootMode;
  std::vector<CallValue> arguments;
  std::vector<CallValue> outputs;    // what the service wrote back
  std::optional<EFI_STATUS> status;  // none for a service that returns nothing
  bool unsupported = false;          // a slot the platform does not implement
  // A call of a PPI's function rather than of a service: `service` then says nothing, the
  // arguments are known by their place, and `pointed_at` holds, for each argument, the first
  // bytes at it where it is an Address that pointed at readable memory.
  std::optional<PpiFunction> ppi;
  std::vector<std::optional<GuidBytes>> pointed_at;

  // Whether this is a call of that service of the Foundation's.
  bool calls(Service of) const { return !ppi && service == of; }
};

// What a call called, a service or a PPI's function, as a run's sequence of calls lists them.
using Callee = std::variant<Service, PpiFunction>;

struct StatusCodeReport {
  EFI_STATUS_CODE_TYPE type = 0;
  EFI_STATUS_CODE_VALUE value = 0;
  uint32_t instance = 0;
  std::optional<EFI_GUID> caller;
  bool with_data = false;
};

struct Allocation {
  uint32_t memory_type = 0;
  uint64_t pages = 0;
  uint64_t address = 0;
  bool operator==(const Allocation &) const = default;
};

struct Copy {
  uint64_t destination = 0;
  uint64_t source = 0;
  uint64_t length = 0;
  bool operator==(const Copy &) const = default;
};

// A HOB that a PEIM asked CreateHob for. For a capsule HOB, its BaseAddress and Length
// as they stand when the run ends.
struct CreatedHob {
  uint32_t address = 0;
  uint16_t type = 0;
  uint16_t length = 0;
  std::optional<uint64_t> capsule_base;
  std::optional<uint64_t> capsule_length;
};

// The kind of access a page fault was, where the machine tells it.
enum class FaultAccess : uint8_t { Read, Write, Fetch };

// The processor's exception that ended a run, where the machine names it (the emulated PC):
// its vector and error code and, for a page fault, the kind of access.
struct FaultException {
  uint32_t vector = 0;
  uint32_t error_code = 0;
  std::optional<FaultAccess> access;
};

// A bound of what the platform spends on a PEIM's behalf, which the run reached: the call
// past it ended the run as a fault at the function it would have reached.
enum class Bound : uint8_t {
  CallNesting,     // calls into PEIM code under way; limit: the most
  ServiceNesting,  // services under way; limit: the most
  ServiceFrames,   // a notification's service call over the frames of the service that fired it; no limit
  ServiceStack,    // the platform's own stack for services; limit: the bytes a service must find left
};

struct BoundReached {
  Bound bound = Bound::CallNesting;
  uint32_t limit = 0;
  bool operator==(const BoundReached &) const = default;
};

struct RunResult {
  std::optional<EFI_STATUS> status;  // none when the run ended in a fault
  std::optional<uint64_t> fault;     // physical address of the access that faulted
  // The process address of the instruction that made that access (the place an image's
  // report names; the built-in module's is of no use to a reader).
  std::optional<uint64_t> fault_instruction;
  // In a 32-bit process: the deepest stack use at a service call, in bytes below the
  // entry's return address (arguments and return addresses included).
  std::optional<uint64_t> stack_bytes;
  // How the run faulted, where the machine says: an exception other than a page fault has
  // no `fault` address, only its instruction.
  std::optional<FaultException> fault_exception;
  // The bound the fault stands for, where it stands for one.
  std::optional<BoundReached> bound;
};

struct RunTrace {
  std::vector<ServiceCall> calls;
  std::vector<StatusCodeReport> status_codes;
  std::vector<Allocation> allocations;
  std::vector<Copy> copies;
  // The first 16 bytes at each copy's destination when the run ends, where readable.
  std::vector<std::optional<GuidBytes>> copied_kinds;
  std::vector<CreatedHob> created_hobs;
  EFI_BOOT_MODE boot_mode = 0;  // when the run ends
};

}  // namespace capsule_sim
