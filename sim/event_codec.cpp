// Writing and reading the one event stream. The decoder trusts nothing: an event whose
// length is not its body's, a value outside its type, a call ended before it began or out of
// its turn, a state of a HOB or copy that never was, or a stream that stops before its end
// event, is refused with the offset of the event where the stream stops reading.
#include "sim/event_codec.h"

#include <cstring>
#include <iterator>
#include <string>
#include <type_traits>
#include <utility>

#include "records/hob.h"
#include "sim/guid_and_hex.h"

namespace capsule_sim {
namespace {

// A bound's number in the stream is its place in Bound, from 1.
static_assert(static_cast<uint32_t>(Bound::CallNesting) + 1 == FOUNDATION_BOUND_CALL_NESTING &&
              static_cast<uint32_t>(Bound::ServiceNesting) + 1 == FOUNDATION_BOUND_SERVICE_NESTING &&
              static_cast<uint32_t>(Bound::ServiceFrames) + 1 == FOUNDATION_BOUND_SERVICE_FRAMES &&
              static_cast<uint32_t>(Bound::ServiceStack) + 1 == FOUNDATION_BOUND_SERVICE_STACK);

constexpr size_t kMostBody = 0xFFFF;
// Room for the calls of a usual run, so that the view does not grow call by call; small
// enough to come from the allocator's small chunks, which a larger request would consolidate.
constexpr size_t kCallsAtFirst = 8;
// What a writer's buffer holds at first, enough for a usual run's stream.
constexpr size_t kStreamAtFirst = 4096;

// The buffer the last writer of this thread left, handed to the next one.
thread_local std::vector<uint8_t> spare_stream;

// What take_call and take_fixed_size_event throw; take() adds where the event lies.
struct Problem {
  std::string what;
};

template <typename Body>
Body body_as(uint16_t type, std::span<const uint8_t> body) {
  static_assert(std::is_trivially_copyable_v<Body>);
  if (body.size() != sizeof(Body)) {
    throw Problem{"an event of type " + hex(type) + " of " + std::to_string(body.size()) + " bytes, not " +
                  std::to_string(sizeof(Body))};
  }
  Body value;
  std::memcpy(&value, body.data(), sizeof value);
  return value;
}

bool flag_of(uint32_t value, const char *what) {
  if (value > 1) throw Problem{std::string(what) + " of " + std::to_string(value) + ", not 0 or 1"};
  return value == 1;
}

std::optional<GuidBytes> bytes_at(const FOUNDATION_BYTES_AT_EVENT &record) {
  if (!flag_of(record.Readable, "a readable flag")) return std::nullopt;
  GuidBytes bytes;
  std::memcpy(bytes.data(), record.Bytes, bytes.size());
  return bytes;
}

// What a HOB's first bytes say as the run left them, for a HOB the PI standard gives a
// meaning to: a capsule HOB's BaseAddress and Length.
void take_hob_left(CreatedHob &hob, const std::optional<GuidBytes> &body) {
  if (!body || hob.type != EFI_HOB_TYPE_UEFI_CAPSULE || hob.length < sizeof(CAPSULE_VOLUME_HOB)) return;
  constexpr size_t kBody = sizeof(EFI_HOB_GENERIC_HEADER);
  static_assert(offsetof(CAPSULE_VOLUME_HOB, Length) + sizeof(UINT64) - kBody <= sizeof(GuidBytes));
  uint64_t base, length;
  std::memcpy(&base, body->data() + offsetof(CAPSULE_VOLUME_HOB, BaseAddress) - kBody, sizeof base);
  std::memcpy(&length, body->data() + offsetof(CAPSULE_VOLUME_HOB, Length) - kBody, sizeof length);
  hob.capsule_base = base;
  hob.capsule_length = length;
}

// The payload each kind of value carries.
std::optional<size_t> payload_size(CallValue::Kind kind) {
  switch (kind) {
    case CallValue::Kind::Null:
    case CallValue::Kind::HostPointer:
      return 0;
    case CallValue::Kind::Guid:
      return sizeof(EFI_GUID);
    case CallValue::Kind::Name:
      return std::nullopt;  // any even length
    default:
      return sizeof(uint64_t);
  }
}

CallValue value_of(const FOUNDATION_CALL_VALUE &header, std::span<const uint8_t> payload) {
  if (header.Field > static_cast<uint8_t>(FOUNDATION_FIELD_LAST)) {
    throw Problem{"a call value of unknown field " + std::to_string(header.Field)};
  }
  if (header.Kind > static_cast<uint8_t>(FOUNDATION_VALUE_KIND_LAST)) {
    throw Problem{"a call value of unknown kind " + std::to_string(header.Kind)};
  }
  auto field = static_cast<Field>(header.Field);
  auto kind = static_cast<CallValue::Kind>(header.Kind);
  std::optional<size_t> size = payload_size(kind);
  if ((size && payload.size() != *size) || (!size && payload.size() % sizeof(char16_t) != 0)) {
    throw Problem{"a call value of kind " + std::to_string(header.Kind) + " with a payload of " +
                  std::to_string(payload.size()) + " bytes"};
  }
  CallValue value = CallValue::make(field, kind);
  if (kind == CallValue::Kind::Guid) {
    std::memcpy(&value.guid, payload.data(), sizeof value.guid);
  } else if (kind == CallValue::Kind::Name) {
    value.name.resize(payload.size() / sizeof(char16_t));
    std::memcpy(value.name.data(), payload.data(), payload.size());
  } else if (size == sizeof(uint64_t)) {
    std::memcpy(&value.number, payload.data(), sizeof value.number);
  }
  return value;
}

void write_value(std::vector<uint8_t> &out, const CallValue &value) {
  std::vector<uint8_t> payload;
  auto append = [&](const void *from, size_t length) {
    const auto *bytes = static_cast<const uint8_t *>(from);
    payload.insert(payload.end(), bytes, bytes + length);
  };
  std::optional<size_t> size = payload_size(value.kind);
  if (value.kind == CallValue::Kind::Guid) {
    append(&value.guid, sizeof value.guid);
  } else if (value.kind == CallValue::Kind::Name) {
    append(value.name.data(), value.name.size() * sizeof(char16_t));
  } else if (size == sizeof(uint64_t)) {
    append(&value.number, sizeof value.number);
  }
  FOUNDATION_CALL_VALUE header = {static_cast<uint8_t>(value.field), static_cast<uint8_t>(value.kind),
                                  static_cast<uint16_t>(payload.size())};
  const auto *raw = reinterpret_cast<const uint8_t *>(&header);
  out.insert(out.end(), raw, raw + sizeof header);
  out.insert(out.end(), payload.begin(), payload.end());
}

}  // namespace

void StreamDecoder::take_call(std::span<const uint8_t> body, bool end) {
  FOUNDATION_CALL_EVENT header;
  if (body.size() < sizeof header) throw Problem{"a call event of " + std::to_string(body.size()) + " bytes"};
  std::memcpy(&header, body.data(), sizeof header);
  if (header.Service > static_cast<uint8_t>(FOUNDATION_SERVICE_LAST)) {
    throw Problem{"a call of unknown service " + std::to_string(header.Service)};
  }
  constexpr uint8_t kKnownFlags = FOUNDATION_CALL_HAS_STATUS | FOUNDATION_CALL_UNSUPPORTED;
  if ((header.Flags & ~kKnownFlags) != 0 || (!end && header.Flags != 0)) {
    throw Problem{"a call event with flags " + hex(header.Flags)};
  }
  // The values are read into a buffer kept from event to event, and moved from it only
  // once the whole event has read.
  values_.clear();
  size_t at = sizeof header;
  for (uint16_t index = 0; index < header.ValueCount; ++index) {
    FOUNDATION_CALL_VALUE value;
    if (body.size() - at < sizeof value) throw Problem{"a call value cut short"};
    std::memcpy(&value, body.data() + at, sizeof value);
    at += sizeof value;
    if (body.size() - at < value.Length) throw Problem{"a call value's payload cut short"};
    values_.push_back(value_of(value, body.subspan(at, value.Length)));
    at += value.Length;
  }
  if (at != body.size()) throw Problem{"bytes after the values of a call"};
  auto service = static_cast<Service>(header.Service);
  std::vector<ServiceCall> &calls = run_.record.calls;
  auto take_values = [this](std::vector<CallValue> &into) {
    into.reserve(into.size() + values_.size());
    into.insert(into.end(), std::make_move_iterator(values_.begin()), std::make_move_iterator(values_.end()));
  };
  if (!end) {
    if (header.Index != calls.size()) {
      throw Problem{"call " + std::to_string(header.Index) + " where call " + std::to_string(calls.size()) +
                    " comes next"};
    }
    if (calls.empty()) calls.reserve(kCallsAtFirst);
    ServiceCall &call = calls.emplace_back();
    call.service = service;
    take_values(call.arguments);
    return;
  }
  if (header.Index >= calls.size() || !calls[header.Index].calls(service)) {
    throw Problem{"the end of call " + std::to_string(header.Index) + ", which did not begin"};
  }
  ServiceCall &call = calls[header.Index];
  take_values(call.outputs);
  if (header.Flags & FOUNDATION_CALL_HAS_STATUS) call.status = header.Status;
  call.unsupported = (header.Flags & FOUNDATION_CALL_UNSUPPORTED) != 0;
}

void StreamDecoder::take_ppi_call(std::span<const uint8_t> body) {
  FOUNDATION_PPI_CALL_EVENT header;
  if (body.size() < sizeof header) throw Problem{"a PPI call event of " + std::to_string(body.size()) + " bytes"};
  std::memcpy(&header, body.data(), sizeof header);
  if (body.size() - sizeof header != size_t{header.ArgumentCount} * sizeof(FOUNDATION_PPI_ARGUMENT)) {
    throw Problem{"a PPI call event of " + std::to_string(body.size()) + " bytes for " +
                  std::to_string(header.ArgumentCount) + " arguments"};
  }
  std::vector<ServiceCall> &calls = run_.record.calls;
  if (header.Index != calls.size()) {
    throw Problem{"call " + std::to_string(header.Index) + " where call " + std::to_string(calls.size()) +
                  " comes next"};
  }
  ServiceCall call;
  call.ppi = PpiFunction{header.Ppi, header.Function};
  call.status = header.Status;
  for (uint16_t index = 0; index < header.ArgumentCount; ++index) {
    FOUNDATION_PPI_ARGUMENT argument;
    std::memcpy(&argument, body.data() + sizeof header + index * sizeof argument, sizeof argument);
    auto kind = static_cast<CallValue::Kind>(argument.Kind);
    bool address = kind == CallValue::Kind::Address;
    if (!address && kind != CallValue::Kind::Number && kind != CallValue::Kind::Count &&
        kind != CallValue::Kind::Code) {
      throw Problem{"a PPI call's argument of kind " + std::to_string(argument.Kind)};
    }
    bool readable = flag_of(argument.Readable, "a readable flag");
    if (readable && !address) throw Problem{"the bytes at a PPI call's argument that is no address"};
    call.arguments.push_back(CallValue::make(Field::Data, kind, argument.Value));
    std::optional<GuidBytes> &at = call.pointed_at.emplace_back();
    if (readable) std::memcpy(at.emplace().data(), argument.Bytes, sizeof argument.Bytes);
  }
  if (calls.empty()) calls.reserve(kCallsAtFirst);
  calls.push_back(std::move(call));
}

void StreamDecoder::take_fixed_size_event(uint16_t type, std::span<const uint8_t> body) {
  RunTrace &out = run_.record;
  switch (type) {
    case FOUNDATION_EVENT_STATUS_CODE: {
      auto r = body_as<FOUNDATION_STATUS_CODE_EVENT>(type, body);
      StatusCodeReport report{r.Type, r.Value, r.Instance, std::nullopt, flag_of(r.WithData, "a data flag")};
      if (flag_of(r.HasCaller, "a caller flag")) {
        EFI_GUID caller;
        std::memcpy(&caller, r.Caller, sizeof caller);
        report.caller = caller;
      }
      out.status_codes.push_back(report);
      return;
    }
    case FOUNDATION_EVENT_ALLOCATION: {
      auto r = body_as<FOUNDATION_ALLOCATION_EVENT>(type, body);
      out.allocations.push_back({r.MemoryType, r.Pages, r.Address});
      return;
    }
    case FOUNDATION_EVENT_COPY: {
      auto r = body_as<FOUNDATION_COPY_EVENT>(type, body);
      out.copies.push_back({r.Destination, r.Source, r.Length});
      return;
    }
    case FOUNDATION_EVENT_HOB_CREATED: {
      auto r = body_as<FOUNDATION_HOB_CREATED_EVENT>(type, body);
      out.created_hobs.push_back({r.Address, r.Type, r.Length, std::nullopt, std::nullopt});
      return;
    }
    case FOUNDATION_EVENT_RUN_STATE: {
      auto r = body_as<FOUNDATION_RUN_STATE_EVENT>(type, body);
      // A platform's own view goes on over runs repeated on it: each ends as its own.
      if (run_.ended) {
        run_.result = {};
        run_.returned = false;
        run_.ended = false;
      }
      out.boot_mode = r.BootMode;
      run_.result.stack_bytes.reset();
      if (r.DeepestStack != 0) run_.result.stack_bytes = r.DeepestStack;
      out.copied_kinds.assign(out.copies.size(), std::nullopt);
      run_.state_written = true;
      return;
    }
    case FOUNDATION_EVENT_HOB_LEFT: {
      auto r = body_as<FOUNDATION_BYTES_AT_EVENT>(type, body);
      if (r.Address >= out.created_hobs.size()) throw Problem{"the state of a HOB never created"};
      take_hob_left(out.created_hobs[r.Address], bytes_at(r));
      return;
    }
    case FOUNDATION_EVENT_COPY_LEFT: {
      auto r = body_as<FOUNDATION_BYTES_AT_EVENT>(type, body);
      if (!run_.state_written || r.Address >= out.copied_kinds.size()) {
        throw Problem{"the state of a copy never made"};
      }
      out.copied_kinds[r.Address] = bytes_at(r);
      return;
    }
    case FOUNDATION_EVENT_RETURNED: {
      auto r = body_as<FOUNDATION_RETURNED_EVENT>(type, body);
      if (run_.result.status || run_.result.fault) throw Problem{"a second end of the run"};
      run_.result.status = r.Status;
      run_.returned = true;
      return;
    }
    case FOUNDATION_EVENT_FAULTED: {
      auto r = body_as<FOUNDATION_FAULTED_EVENT>(type, body);
      if (run_.result.status || run_.result.fault) throw Problem{"a second end of the run"};
      if ((r.Flags & ~FOUNDATION_FAULT_HAS_INSTRUCTION) != 0) throw Problem{"a fault with flags " + hex(r.Flags)};
      if (r.Bound > FOUNDATION_BOUND_LAST) throw Problem{"a fault at bound " + std::to_string(r.Bound)};
      run_.result.fault = r.Address;
      if (r.Flags & FOUNDATION_FAULT_HAS_INSTRUCTION) run_.result.fault_instruction = r.Instruction;
      if (r.Bound != FOUNDATION_BOUND_NONE) run_.result.bound = BoundReached{static_cast<Bound>(r.Bound - 1), r.Limit};
      return;
    }
    case FOUNDATION_EVENT_DISPATCHED: {
      auto r = body_as<FOUNDATION_DISPATCHED_EVENT>(type, body);
      run_.dispatched = Dispatched{r.EntryPoint, r.PeiServices, r.ServicesTable,
                                   flag_of(r.DepexSatisfied, "a dependency verdict")};
      return;
    }
    case FOUNDATION_EVENT_WARM_RESET:
      body_as<uint32_t>(type, body);
      ++run_.warm_resets;
      return;
    case FOUNDATION_EVENT_BOOT_MODE_CHOSEN: {
      auto r = body_as<FOUNDATION_BOOT_MODE_CHOSEN_EVENT>(type, body);
      run_.boot_mode_chosen = BootModeChosen{flag_of(r.MarkerFound, "a marker flag"),
                                             flag_of(r.VariableFound, "a variable flag"), r.BootMode, r.PagesKept};
      return;
    }
    case FOUNDATION_EVENT_END:
      if (!body.empty()) throw Problem{"an end event with a body"};
      run_.ended = true;
      return;
    default:
      throw Problem{"an event of unknown type " + hex(type)};
  }
}

void StreamDecoder::take(uint16_t type, std::span<const uint8_t> body, size_t offset) {
  try {
    if (type == FOUNDATION_EVENT_CALL || type == FOUNDATION_EVENT_CALL_END) {
      take_call(body, type == FOUNDATION_EVENT_CALL_END);
    } else if (type == FOUNDATION_EVENT_PPI_CALL) {
      take_ppi_call(body);
    } else {
      take_fixed_size_event(type, body);
    }
  } catch (const Problem &problem) {
    throw StreamError("at offset " + hex(offset) + ": " + problem.what);
  }
}

void for_each_event(std::span<const uint8_t> bytes,
                     const std::function<void(uint16_t type, std::span<const uint8_t> body, size_t offset)> &take) {
  size_t at = 0;
  while (at < bytes.size()) {
    FOUNDATION_EVENT_HEADER header;
    if (bytes.size() - at < sizeof header) throw StreamError("at offset " + hex(at) + ": an event header cut short");
    std::memcpy(&header, bytes.data() + at, sizeof header);
    size_t body_at = at + sizeof header;
    if (bytes.size() - body_at < header.Length) {
      throw StreamError("at offset " + hex(at) + ": an event of type " + hex(header.Type) + " cut short");
    }
    take(header.Type, bytes.subspan(body_at, header.Length), at);
    at = body_at + header.Length;
  }
}

StreamRun decode_event_stream(std::span<const uint8_t> bytes, StreamEnd end) {
  StreamDecoder decoder;
  for_each_event(bytes, [&](uint16_t type, std::span<const uint8_t> body, size_t offset) {
    if (end == StreamEnd::Whole && decoder.run().ended) {
      throw StreamError("at offset " + hex(offset) + ": an event after the end of the run");
    }
    decoder.take(type, body, offset);
  });
  if (end == StreamEnd::Whole && !decoder.run().ended) {
    throw StreamError("at offset " + hex(bytes.size()) + ": the events stop before the end of the run");
  }
  return std::move(decoder.run());
}

StreamWriter::StreamWriter() : bytes_(std::move(spare_stream)) {
  spare_stream = {};
  bytes_.clear();
  if (bytes_.capacity() < kStreamAtFirst) bytes_.reserve(kStreamAtFirst);
}

StreamWriter::~StreamWriter() {
  if (bytes_.capacity() > spare_stream.capacity()) spare_stream = std::move(bytes_);
}

void StreamWriter::record(uint16_t type, const void *body, size_t length) {
  if (length > kMostBody) throw std::length_error("an event of more than 0xFFFF bytes");
  FOUNDATION_EVENT_HEADER header = {type, static_cast<uint16_t>(length)};
  size_t at = bytes_.size();
  bytes_.resize(at + sizeof header + length);
  std::memcpy(bytes_.data() + at, &header, sizeof header);
  if (length != 0) std::memcpy(bytes_.data() + at + sizeof header, body, length);
}

void StreamWriter::call(uint16_t type, uint32_t index, Service service, uint8_t flags, EFI_STATUS status,
                        const std::vector<CallValue> &values) {
  FOUNDATION_CALL_EVENT header = {index, static_cast<uint8_t>(service), flags,
                                   static_cast<uint16_t>(values.size()), status};
  std::vector<uint8_t> body(sizeof header);
  std::memcpy(body.data(), &header, sizeof header);
  for (const CallValue &value : values) write_value(body, value);
  record(type, body.data(), body.size());
}

uint32_t StreamWriter::begin_call(Service service, const std::vector<CallValue> &arguments) {
  uint32_t index = calls_++;
  call(FOUNDATION_EVENT_CALL, index, service, 0, 0, arguments);
  return index;
}

void StreamWriter::end_call(uint32_t index, Service service, const std::vector<CallValue> &outputs,
                            std::optional<EFI_STATUS> status, bool unsupported) {
  auto flags = static_cast<uint8_t>((status ? FOUNDATION_CALL_HAS_STATUS : 0) |
                                    (unsupported ? FOUNDATION_CALL_UNSUPPORTED : 0));
  call(FOUNDATION_EVENT_CALL_END, index, service, flags, status.value_or(0), outputs);
}

void StreamWriter::ppi_call(const ServiceCall &call) {
  FOUNDATION_PPI_CALL_EVENT header = {calls_++, call.ppi->guid, call.ppi->function, 0,
                                       static_cast<uint16_t>(call.arguments.size()), call.status.value_or(0)};
  std::vector<uint8_t> body(sizeof header + call.arguments.size() * sizeof(FOUNDATION_PPI_ARGUMENT));
  std::memcpy(body.data(), &header, sizeof header);
  for (size_t i = 0; i < call.arguments.size(); ++i) {
    const CallValue &value = call.arguments[i];
    FOUNDATION_PPI_ARGUMENT argument = {value.number, static_cast<uint8_t>(value.kind), 0, 0, 0, {}};
    if (i < call.pointed_at.size() && call.pointed_at[i]) {
      argument.Readable = 1;
      std::memcpy(argument.Bytes, call.pointed_at[i]->data(), sizeof argument.Bytes);
    }
    std::memcpy(body.data() + sizeof header + i * sizeof argument, &argument, sizeof argument);
  }
  record(FOUNDATION_EVENT_PPI_CALL, body.data(), body.size());
}

void StreamWriter::finish(const RunTrace &left, const RunResult &result) {
  FOUNDATION_RUN_STATE_EVENT state = {left.boot_mode, static_cast<uint32_t>(result.stack_bytes.value_or(0))};
  record(FOUNDATION_EVENT_RUN_STATE, state);
  for (size_t i = 0; i < left.created_hobs.size(); ++i) {
    const CreatedHob &hob = left.created_hobs[i];
    if (!hob.capsule_base && !hob.capsule_length) continue;
    FOUNDATION_BYTES_AT_EVENT body = {static_cast<uint32_t>(i), 1, {}};
    uint64_t base = hob.capsule_base.value_or(0), length = hob.capsule_length.value_or(0);
    std::memcpy(body.Bytes, &base, sizeof base);
    std::memcpy(body.Bytes + sizeof base, &length, sizeof length);
    record(FOUNDATION_EVENT_HOB_LEFT, body);
  }
  for (size_t i = 0; i < left.copied_kinds.size(); ++i) {
    FOUNDATION_BYTES_AT_EVENT kind = {static_cast<uint32_t>(i), left.copied_kinds[i].has_value(), {}};
    if (left.copied_kinds[i]) std::memcpy(kind.Bytes, left.copied_kinds[i]->data(), sizeof kind.Bytes);
    record(FOUNDATION_EVENT_COPY_LEFT, kind);
  }
  if (result.fault) {
    FOUNDATION_FAULTED_EVENT faulted = {
        *result.fault,
        result.fault_instruction.value_or(0),
        result.fault_instruction ? FOUNDATION_FAULT_HAS_INSTRUCTION : 0u,
        result.bound ? static_cast<uint32_t>(result.bound->bound) + 1 : FOUNDATION_BOUND_NONE,
        result.bound ? result.bound->limit : 0,
        0};
    record(FOUNDATION_EVENT_FAULTED, faulted);
  } else if (result.status) {
    FOUNDATION_RETURNED_EVENT returned = {*result.status};
    record(FOUNDATION_EVENT_RETURNED, returned);
  }
  record(FOUNDATION_EVENT_END, nullptr, 0);
}

void StreamWriter::clear() {
  bytes_.clear();
  calls_ = 0;
}

std::vector<uint8_t> encode_event_stream(const RunResult &result, const RunTrace &record) {
  StreamWriter out;
  for (const ServiceCall &call : record.calls) {
    if (call.ppi) {
      out.ppi_call(call);
      continue;
    }
    uint32_t index = out.begin_call(call.service, call.arguments);
    out.end_call(index, call.service, call.outputs, call.status, call.unsupported);
  }
  for (const StatusCodeReport &code : record.status_codes) {
    FOUNDATION_STATUS_CODE_EVENT r = {code.type, code.value, code.instance, code.caller.has_value(),
                                       code.with_data, 0, {}};
    if (code.caller) std::memcpy(r.Caller, &*code.caller, sizeof r.Caller);
    out.record(FOUNDATION_EVENT_STATUS_CODE, r);
  }
  for (const Allocation &allocation : record.allocations) {
    FOUNDATION_ALLOCATION_EVENT r = {allocation.memory_type, 0, allocation.pages, allocation.address};
    out.record(FOUNDATION_EVENT_ALLOCATION, r);
  }
  for (const Copy &copy : record.copies) {
    FOUNDATION_COPY_EVENT r = {copy.destination, copy.source, copy.length};
    out.record(FOUNDATION_EVENT_COPY, r);
  }
  for (const CreatedHob &hob : record.created_hobs) {
    FOUNDATION_HOB_CREATED_EVENT r = {hob.address, hob.type, hob.length};
    out.record(FOUNDATION_EVENT_HOB_CREATED, r);
  }
  out.finish(record, result);
  return out.bytes();
}

}  // namespace capsule_sim
