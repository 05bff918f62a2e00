// A plain little-endian layout: each field in its declared order, an optional as a byte
// (0 or 1) before its value, a list as a 32-bit count before its items, and a leading
// magic so that a stream of another kind is refused at once.
#include "sim/run_record_wire.h"

#include "sim/wire_stream.h"

namespace capsule_sim {
namespace {

// In little-endian order the stream therefore starts with the bytes 31 4E 55 52.
constexpr uint32_t kMagic = 0x52554E31;  // "RUN1"
using wire::Reader;
using wire::Writer;

// Every member is written whatever the kind, so the reader need not look at the kind to know what
// follows. A value takes 1 + 1 + 8 + 16 + 4 = 30 bytes and 2 more for each unit of its name: 36
// for a name of 3 units.
void write_value(Writer &out, const CallValue &value) {
  out.u8(static_cast<uint8_t>(value.field));
  out.u8(static_cast<uint8_t>(value.kind));
  out.u64(value.number);
  out.guid(value.guid);
  out.u32(static_cast<uint32_t>(value.name.size()));
  for (char16_t unit : value.name) out.u16(unit);
}

CallValue read_value(Reader &in) {
  CallValue value;
  // Field::Buffer here and HostPointer below are the bounds given to the reader; they must follow
  // if either enumeration grows at its end.
  value.field = in.enumerated(Field::Buffer);
  value.kind = in.enumerated(CallValue::Kind::HostPointer);
  value.number = in.u64();
  value.guid = in.guid();
  // The count is read once, in the loop's initializer, before the first item.
  for (uint32_t i = 0, length = in.count(); i < length; ++i) value.name.push_back(static_cast<char16_t>(in.u16()));
  return value;
}

void write_values(Writer &out, const std::vector<CallValue> &values) {
  out.u32(static_cast<uint32_t>(values.size()));
  for (const CallValue &value : values) write_value(out, value);
}

std::vector<CallValue> read_values(Reader &in) {
  std::vector<CallValue> values;
  for (uint32_t i = 0, count = in.count(); i < count; ++i) values.push_back(read_value(in));
  return values;
}

void write_calls(Writer &out, const std::vector<ServiceCall> &calls) {
  out.u32(static_cast<uint32_t>(calls.size()));
  for (const ServiceCall &call : calls) {
    out.u8(static_cast<uint8_t>(call.service));
    write_values(out, call.arguments);
    write_values(out, call.outputs);
    out.optional_u32(call.status);
    out.flag(call.unsupported);
  }
}

std::vector<ServiceCall> read_calls(Reader &in) {
  std::vector<ServiceCall> calls;
  for (uint32_t i = 0, count = in.count(); i < count; ++i) {
    // Each read consumes bytes, so these statements must stay in the order write_calls writes
    // them.
    ServiceCall call;
    call.service = in.enumerated(Service::HandleCapsule);
    call.arguments = read_values(in);
    call.outputs = read_values(in);
    call.status = in.optional_u32();
    call.unsupported = in.flag();
    calls.push_back(std::move(call));
  }
  return calls;
}

// The sections carry no tags and are known only by their order, so a change here needs the same
// change in read_record. An empty record is seven zero counts and the boot mode, 8 * 4 = 32 bytes.
void write_record(Writer &out, const RunRecord &record) {
  write_calls(out, record.calls);
  out.u32(static_cast<uint32_t>(record.status_codes.size()));
  for (const StatusCodeReport &code : record.status_codes) {
    out.u32(code.type);
    out.u32(code.value);
    out.u32(code.instance);
    // The flag is written even when there is no caller, since the reader decides by it whether a
    // GUID follows.
    out.flag(code.caller.has_value());
    if (code.caller) out.guid(*code.caller);
    out.flag(code.with_data);
  }
  out.u32(static_cast<uint32_t>(record.allocations.size()));
  for (const Allocation &allocation : record.allocations) {
    out.u32(allocation.memory_type);
    out.u64(allocation.pages);
    out.u64(allocation.address);
  }
  out.u32(static_cast<uint32_t>(record.copies.size()));
  for (const Copy &copy : record.copies) {
    out.u64(copy.destination);
    out.u64(copy.source);
    out.u64(copy.length);
  }
  // This list has a count of its own; nothing here ties it to the number of copies.
  out.u32(static_cast<uint32_t>(record.copied_kinds.size()));
  for (const auto &kind : record.copied_kinds) {
    out.flag(kind.has_value());
    if (kind) out.guid_bytes(*kind);
  }
  out.u32(static_cast<uint32_t>(record.created_hobs.size()));
  for (const CreatedHob &hob : record.created_hobs) {
    out.u32(hob.address);
    out.u16(hob.type);
    out.u16(hob.length);
    out.optional_u64(hob.capsule_base);
    out.optional_u64(hob.capsule_length);
  }
  out.u32(static_cast<uint32_t>(record.handoffs.size()));
  for (const Handoff &handoff : record.handoffs) {
    out.u32(handoff.capsule_base);
    // Keeps a hand-off with nothing readable apart from one whose first 16 bytes are all zero.
    out.flag(handoff.first_bytes.has_value());
    if (handoff.first_bytes) out.guid_bytes(*handoff.first_bytes);
  }
  out.u32(record.boot_mode);
}

// Assigns the calls but appends to the other lists, so the record must come in empty, as the one
// decode_run passes does.
void read_record(Reader &in, RunRecord &record) {
  record.calls = read_calls(in);
  for (uint32_t i = 0, count = in.count(); i < count; ++i) {
    StatusCodeReport code;
    code.type = in.u32();
    code.value = in.u32();
    code.instance = in.u32();
    if (in.flag()) code.caller = in.guid();
    code.with_data = in.flag();
    record.status_codes.push_back(code);
  }
  for (uint32_t i = 0, count = in.count(); i < count; ++i) {
    Allocation allocation;
    allocation.memory_type = in.u32();
    allocation.pages = in.u64();
    allocation.address = in.u64();
    record.allocations.push_back(allocation);
  }
  for (uint32_t i = 0, count = in.count(); i < count; ++i) {
    Copy copy;
    copy.destination = in.u64();
    copy.source = in.u64();
    copy.length = in.u64();
    record.copies.push_back(copy);
  }
  for (uint32_t i = 0, count = in.count(); i < count; ++i) {
    std::optional<GuidBytes> kind;
    if (in.flag()) kind = in.guid_bytes();
    record.copied_kinds.push_back(kind);
  }
  for (uint32_t i = 0, count = in.count(); i < count; ++i) {
    CreatedHob hob;
    hob.address = in.u32();
    hob.type = in.u16();
    hob.length = in.u16();
    hob.capsule_base = in.optional_u64();
    hob.capsule_length = in.optional_u64();
    record.created_hobs.push_back(hob);
  }
  for (uint32_t i = 0, count = in.count(); i < count; ++i) {
    Handoff handoff;
    handoff.capsule_base = in.u32();
    if (in.flag()) handoff.first_bytes = in.guid_bytes();
    record.handoffs.push_back(handoff);
  }
  record.boot_mode = in.u32();
}

}  // namespace

// The result goes before the record, in the order decode_run reads it. Which optionals are set is
// not checked here, but decode_run accepts only a run with exactly one of status and fault.
std::vector<uint8_t> encode_run(const RunResult &result, const RunRecord &record) {
  Writer out;
  out.u32(kMagic);
  out.optional_u32(result.status);
  out.optional_u64(result.fault);
  out.optional_u64(result.fault_instruction);
  out.optional_u64(result.stack_bytes);
  write_record(out, record);
  return out.take();
}

// Decodes into locals and assigns to the caller's objects only after the last check, so a refused
// stream leaves `result` and `record` as they were.
void decode_run(const std::vector<uint8_t> &bytes, RunResult &result, RunRecord &record) {
  Reader in(bytes);
  // Checked before any count is read, so that another kind of stream is not taken for lists.
  if (in.u32() != kMagic) throw WireError("the records do not begin as a run's records do");
  RunResult decoded;
  decoded.status = in.optional_u32();
  decoded.fault = in.optional_u64();
  decoded.fault_instruction = in.optional_u64();
  decoded.stack_bytes = in.optional_u64();
  RunRecord run;
  read_record(in, run);
  // Bytes left over mean that the writer and the reader disagree on the layout, even if every
  // field could be read.
  if (!in.at_end()) throw WireError("bytes follow the end of the records");
  // Equal means both are set or neither is, and both cases are refused.
  if (decoded.status.has_value() == decoded.fault.has_value())
    throw WireError("a run must end in either a status or a fault");
  result = decoded;
  record = std::move(run);
}

}  // namespace capsule_sim
