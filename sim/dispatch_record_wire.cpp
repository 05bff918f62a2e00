// The dispatch's fields in their declared order, after a leading magic; each PEIM's run
// result and records as the nested bytes of its record stream.
#include "sim/dispatch_record_wire.h"

#include "sim/record_stream.h"
#include "sim/wire_stream.h"

namespace capsule_sim {
namespace {

// Turns a DispatchRecord into bytes and back through paired write and read functions, one pair for
// each nested level: GUID lists, a run, a PEIM, the whole dispatch. No field is labelled, so each
// reader must take its values in the exact order and width its writer put them; a change to one
// side needs the same change to the other. The flash contents are left out of the bytes and
// supplied by the caller when decoding. The decoder checks indices and related fields against what
// it has already read, which makes the order of the sections matter.
constexpr uint32_t kMagic = 0x44535031;  // "DSP1"

void write_guids(wire::Writer &out, const std::vector<EFI_GUID> &guids) {
  out.u32(static_cast<uint32_t>(guids.size()));
  for (const EFI_GUID &guid : guids) out.guid(guid);
}

std::vector<EFI_GUID> read_guids(wire::Reader &in) {
  std::vector<EFI_GUID> guids;
  for (uint32_t i = 0, count = in.count(); i < count; ++i) guids.push_back(in.guid());
  return guids;
}

// Needs a run that took place: write_peim calls this only when the optional holds one, after the
// flag that tells read_peim whether to call read_run.
void write_run(wire::Writer &out, const PeimRun &run) {
  out.u32(run.pass);
  out.u8(static_cast<uint8_t>(run.execution));
  out.optional_u64(run.image_address);
  out.optional_u64(run.image_base);
  out.optional_u64(run.entry);
  out.blob(encode_record_stream(run.result, run.record));
}

PeimRun read_run(wire::Reader &in) {
  PeimRun run;
  run.pass = in.u32();
  run.execution = in.enumerated(PeimExecution::Relocated);
  run.image_address = in.optional_u64();
  run.image_base = in.optional_u64();
  run.entry = in.optional_u64();
  std::vector<uint8_t> stream = in.blob();
  // The nested stream has its own error type; rethrowing it as WireError keeps to the one
  // exception decode_dispatch declares for bad bytes.
  try {
    StreamRun decoded = decode_record_stream(stream, StreamEnd::Whole);
    run.result = decoded.result;
    run.record = std::move(decoded.record);
  } catch (const StreamError &error) {
    throw WireError(std::string("a PEIM's records: ") + error.what());
  }
  if (run.result.status.has_value() == run.result.fault.has_value())
    throw WireError("a PEIM's run must end in either a status or a fault");
  return run;
}

void write_peim(wire::Writer &out, const PeimDispatch &peim) {
  out.u32(static_cast<uint32_t>(peim.volume));
  out.u32(static_cast<uint32_t>(peim.file));
  out.guid(peim.name);
  out.u64(peim.address);
  // The flag keeps a PEIM with no dependency section, which is always dispatchable, distinct from
  // one whose list of operations is empty.
  out.flag(peim.expression.has_value());
  if (peim.expression) {
    out.u32(static_cast<uint32_t>(peim.expression->size()));
    for (const DependencyOp &op : *peim.expression) {
      // Each operation carries a GUID whatever its opcode, so read_peim can read every one the
      // same way without knowing which opcodes take an operand.
      out.u8(op.opcode);
      out.guid(op.guid);
    }
  }
  out.flag(peim.satisfied);
  write_guids(out, peim.absent);
  out.flag(peim.a_priori);
  out.u8(static_cast<uint8_t>(peim.outcome));
  out.optional_u64(peim.needed_base);
  out.flag(peim.run.has_value());
  if (peim.run) write_run(out, *peim.run);
}

PeimDispatch read_peim(wire::Reader &in, const FlashContents &contents) {
  PeimDispatch peim;
  peim.volume = in.u32();
  peim.file = in.u32();
  // The volume is tested first because the file test indexes with it. With two volumes of three
  // files each, volume 1 file 2 passes, while volume 1 file 3 and volume 2 file 0 are refused.
  if (peim.volume >= contents.volumes.size() || peim.file >= contents.volumes[peim.volume].files.size())
    throw WireError("a PEIM names a file the flash does not hold");
  peim.name = in.guid();
  peim.address = in.u64();
  if (in.flag()) {
    std::vector<DependencyOp> expression;
    for (uint32_t i = 0, count = in.count(); i < count; ++i) {
      DependencyOp op;
      op.opcode = in.u8();
      op.guid = in.guid();
      expression.push_back(op);
    }
    peim.expression = std::move(expression);
  }
  peim.satisfied = in.flag();
  peim.absent = read_guids(in);
  peim.a_priori = in.flag();
  peim.outcome = in.enumerated(PeimOutcome::Stopped);
  peim.needed_base = in.optional_u64();
  if (in.flag()) peim.run = read_run(in);
  // Refuses both mismatches: a run beside any outcome but Ran, and Ran with no run.
  if (peim.run.has_value() != (peim.outcome == PeimOutcome::Ran))
    throw WireError("a PEIM has a run without having run, or ran without one");
  return peim;
}

}  // namespace

std::vector<uint8_t> encode_dispatch(const DispatchRecord &record) {
  wire::Writer out;
  out.u32(kMagic);
  out.u64(record.base);
  out.u8(static_cast<uint8_t>(record.execution));
  out.u32(static_cast<uint32_t>(record.read_only.size()));
  for (const auto &[start, length] : record.read_only) {
    out.u64(start);
    out.u64(length);
  }
  write_guids(out, record.a_priori);
  out.u32(static_cast<uint32_t>(record.peims.size()));
  for (const PeimDispatch &peim : record.peims) write_peim(out, peim);
  out.u32(static_cast<uint32_t>(record.order.size()));
  for (size_t index : record.order) out.u32(static_cast<uint32_t>(index));
  out.u32(record.passes);
  return out.take();
}

DispatchRecord decode_dispatch(const std::vector<uint8_t> &bytes, const FlashContents &contents) {
  wire::Reader in(bytes);
  if (in.u32() != kMagic) throw WireError("the records do not begin as a dispatch's records do");
  DispatchRecord record;
  record.base = in.u64();
  record.contents = contents;
  record.execution = in.enumerated(PeimExecution::Relocated);
  for (uint32_t i = 0, count = in.count(); i < count; ++i) {
    // Read in its own statement because C++ leaves the order of evaluating function arguments
    // unspecified; two reads inside one call could swap start and length.
    uint64_t start = in.u64();
    record.read_only.emplace_back(start, in.u64());
  }
  record.a_priori = read_guids(in);
  for (uint32_t i = 0, count = in.count(); i < count; ++i) record.peims.push_back(read_peim(in, contents));
  for (uint32_t i = 0, count = in.count(); i < count; ++i) {
    uint32_t index = in.u32();
    // Relies on the PEIMs having been decoded above. With three PEIMs, index 3 is refused, and so
    // is index 1 if that PEIM has no run.
    if (index >= record.peims.size() || !record.peims[index].run)
      throw WireError("the call order names a PEIM that did not run");
    record.order.push_back(index);
  }
  record.passes = in.u32();
  if (!in.at_end()) throw WireError("bytes follow the end of the records");
  return record;
}

}  // namespace capsule_sim
