// A dispatch from flash in the one record stream: the dispatch, each range mapped read-only,
// the a priori file's names, each PEIM with its expression and verdict, then each PEIM's run
// in call order (its run record, then the records of the run to their end), and the passes
// last. What lies in the flash is not sent: the reader is given the contents the parent read
// itself and refuses a PEIM naming a file the contents lack.
#include <cstring>
#include <string>

#include "sim/names.h"
#include "sim/record_stream.h"

namespace capsule_sim {
namespace {

// A refusal that does not yet know its place. The helpers below throw it, and
// DispatchDecoder::take catches it and puts the offset of the record's header in front, so these
// helpers need no offset argument.
struct Problem {
  std::string what;
};

// The size must match exactly, so a longer body is refused as well as a shorter one. The bytes are
// copied out with memcpy because a body may start at any alignment inside the stream.
template <typename Body>
Body fixed(std::span<const uint8_t> body, size_t size = sizeof(Body)) {
  if (body.size() != size) {
    throw Problem{"a dispatch record of " + std::to_string(body.size()) + " bytes, not " + std::to_string(size)};
  }
  Body value;
  std::memcpy(&value, body.data(), sizeof value);
  return value;
}

// Only 0 and 1 pass: a 2 is refused, not read as true.
bool flag(uint32_t value) {
  if (value > 1) throw Problem{"a flag of " + std::to_string(value) + ", not 0 or 1"};
  return value == 1;
}

// `last` is the highest enumerator and itself passes. The check holds only while the enumerators
// run from 0 without gaps, and an enumerator added after `last` is refused until the callers name
// the new one.
template <typename Enum>
Enum enumerated(uint32_t value, Enum last) {
  if (value > static_cast<uint32_t>(last)) throw Problem{"a value " + std::to_string(value) + " out of range"};
  return static_cast<Enum>(value);
}

// Relies on the dispatch record types being numbered in one block, from the dispatch to its end.
bool is_dispatch_record(uint16_t type) {
  return type >= FOUNDATION_RECORD_DISPATCH && type <= FOUNDATION_RECORD_DISPATCH_END;
}

// Lays out the header, then the opcodes, then the absent GUIDs. peim_of finds the lists by that
// order and the header's two counts alone, so the two functions must change together.
std::vector<uint8_t> peim_body(const PeimDispatch &peim) {
  const std::vector<DependencyOp> none;
  // A missing expression and an empty one both give a count of 0; the header's flag from
  // has_value() keeps them apart.
  const std::vector<DependencyOp> &ops = peim.expression ? *peim.expression : none;
  FOUNDATION_PEIM_RECORD header = {static_cast<uint32_t>(peim.volume),
                                   static_cast<uint32_t>(peim.file),
                                   peim.name,
                                   peim.address,
                                   peim.expression.has_value(),
                                   peim.satisfied,
                                   peim.a_priori,
                                   static_cast<uint8_t>(peim.outcome),
                                   static_cast<uint16_t>(ops.size()),
                                   static_cast<uint16_t>(peim.absent.size()),
                                   peim.needed_base.value_or(0),
                                   peim.needed_base.has_value(),
                                   0};
  std::vector<uint8_t> body(sizeof header);
  std::memcpy(body.data(), &header, sizeof header);
  for (const DependencyOp &op : ops) {
    // The empty braces zero the member between the opcode and the GUID, so the raw bytes copied
    // below are all determined.
    FOUNDATION_DEPENDENCY_OP record = {op.opcode, {}, op.guid};
    const auto *raw = reinterpret_cast<const uint8_t *>(&record);
    body.insert(body.end(), raw, raw + sizeof record);
  }
  for (const EFI_GUID &guid : peim.absent) {
    const auto *raw = reinterpret_cast<const uint8_t *>(&guid);
    body.insert(body.end(), raw, raw + sizeof guid);
  }
  return body;
}

PeimDispatch peim_of(std::span<const uint8_t> body, const FlashContents &contents) {
  FOUNDATION_PEIM_RECORD header;
  if (body.size() < sizeof header) throw Problem{"a PEIM record of " + std::to_string(body.size()) + " bytes"};
  std::memcpy(&header, body.data(), sizeof header);
  // The counts come from the stream, so the whole length is checked before either loop reads by
  // them. With 2 opcodes and 1 absent GUID, the body must be the header, two opcode records and 16
  // bytes more.
  size_t expected = sizeof header + header.OpCount * sizeof(FOUNDATION_DEPENDENCY_OP) +
                    header.AbsentCount * sizeof(EFI_GUID);
  if (body.size() != expected) {
    throw Problem{"a PEIM record of " + std::to_string(body.size()) + " bytes, not " + std::to_string(expected)};
  }
  // The volume is tested first because the second test indexes with it: with 2 volumes, a Volume
  // of 2 is refused before any file list is looked at.
  if (header.Volume >= contents.volumes.size() || header.File >= contents.volumes[header.Volume].files.size()) {
    throw Problem{"a PEIM names a file the flash does not hold"};
  }
  PeimDispatch peim;
  peim.volume = header.Volume;
  peim.file = header.File;
  peim.name = header.Name;
  peim.address = header.Address;
  peim.satisfied = flag(header.Satisfied);
  peim.a_priori = flag(header.APriori);
  peim.outcome = enumerated(header.Outcome, PeimOutcome::Stopped);
  // The base counts only when its flag is set, so a needed base of 0 stays distinct from none.
  if (flag(header.HasNeededBase)) peim.needed_base = header.NeededBase;
  // Both loops advance this one position, so the absent GUIDs are read from wherever the opcodes
  // stopped.
  size_t at = sizeof header;
  if (flag(header.HasExpression)) {
    std::vector<DependencyOp> ops;
    for (uint16_t i = 0; i < header.OpCount; ++i, at += sizeof(FOUNDATION_DEPENDENCY_OP)) {
      FOUNDATION_DEPENDENCY_OP op;
      std::memcpy(&op, body.data() + at, sizeof op);
      ops.push_back({op.Opcode, op.Guid});
    }
    peim.expression = std::move(ops);
  } else if (header.OpCount != 0) {
    // Without this refusal the opcodes would be left unread and the loop below would take their
    // bytes for absent GUIDs.
    throw Problem{"a PEIM without an expression that has its opcodes"};
  }
  for (uint16_t i = 0; i < header.AbsentCount; ++i, at += sizeof(EFI_GUID)) {
    EFI_GUID guid;
    std::memcpy(&guid, body.data() + at, sizeof guid);
    peim.absent.push_back(guid);
  }
  return peim;
}

// Reads a dispatch's records one at a time; inside a PEIM's run, the run's own records go to
// the run's decoder up to their end record.
class DispatchDecoder {
 public:
  // The contents go in before any record arrives, since peim_of checks each PEIM's volume and file
  // against them.
  explicit DispatchDecoder(const FlashContents &contents) { record_.contents = contents; }

  // The checks run in order of state: ended, inside a run, not yet begun, then between runs. Only
  // Problem is caught here, so an error thrown by the run's own decoder passes through unchanged;
  // it was handed the same offset.
  void take(uint16_t type, std::span<const uint8_t> body, size_t offset) {
    try {
      if (ended_) throw Problem{"a record after the end of the dispatch"};
      if (run_ != nullptr) return take_in_run(type, body, offset);
      if (!begun_ && type != FOUNDATION_RECORD_DISPATCH) throw Problem{"a dispatch that does not begin as one"};
      take_dispatch(type, body);
    } catch (const Problem &problem) {
      throw StreamError("at offset " + hex(offset) + ": " + problem.what);
    }
  }

  // Moves the record out, so it can be called once. `end` is the stream's length, the place where
  // the next record should have begun.
  DispatchRecord finish(size_t end) {
    if (!ended_) throw StreamError("at offset " + hex(end) + ": the records stop before the end of the dispatch");
    return std::move(record_);
  }

 private:
  void take_in_run(uint16_t type, std::span<const uint8_t> body, size_t offset) {
    // Tested before the run's decoder sees the record, so a run that lacks its end record is
    // refused at the next dispatch record.
    if (is_dispatch_record(type)) throw Problem{"a dispatch record inside a PEIM's run"};
    run_decoder_.take(type, body, offset);
    if (!run_decoder_.run().ended) return;
    const StreamRun &run = run_decoder_.run();
    // The two sides are equal when both are set or neither is; a run must have exactly one.
    if (run.result.status.has_value() == run.result.fault.has_value()) {
      throw Problem{"a PEIM's run that ends in neither a status nor a fault"};
    }
    run_->result = run.result;
    run_->record = run.record;
    // From here records go to take_dispatch again.
    run_ = nullptr;
  }

  void take_dispatch(uint16_t type, std::span<const uint8_t> body) {
    switch (type) {
      case FOUNDATION_RECORD_DISPATCH: {
        if (begun_) throw Problem{"a second dispatch"};
        auto r = fixed<FOUNDATION_DISPATCH_RECORD>(body);
        record_.base = r.FlashBase;
        record_.execution = enumerated(r.Execution, PeimExecution::Relocated);
        begun_ = true;
        return;
      }
      case FOUNDATION_RECORD_READ_ONLY: {
        auto r = fixed<FOUNDATION_RANGE_RECORD>(body);
        record_.read_only.emplace_back(r.Address, r.Length);
        return;
      }
      case FOUNDATION_RECORD_A_PRIORI:
        record_.a_priori.push_back(fixed<EFI_GUID>(body));
        return;
      case FOUNDATION_RECORD_PEIM:
        // This also keeps run_ valid: it points into an element of peims, and a push_back after
        // the first run could move the elements.
        if (!record_.order.empty()) throw Problem{"a PEIM after the runs began"};
        record_.peims.push_back(peim_of(body, record_.contents));
        return;
      case FOUNDATION_RECORD_PEIM_RUN: {
        auto r = fixed<FOUNDATION_PEIM_RUN_RECORD>(body);
        // The index is tested first because the other two tests use it. A run already present
        // means a second run record for the same PEIM.
        if (r.Peim >= record_.peims.size() || record_.peims[r.Peim].outcome != PeimOutcome::Ran ||
            record_.peims[r.Peim].run) {
          throw Problem{"the run of a PEIM that did not run, or ran already"};
        }
        // Three bits are known, 1, 2 and 4. Flags of 5 give an image address and an entry but no
        // image base; flags of 8 are refused.
        if ((r.Flags & ~7u) != 0) throw Problem{"a PEIM run with flags " + hex(r.Flags)};
        PeimRun run;
        run.pass = r.Pass;
        run.execution = enumerated(r.Execution, PeimExecution::Relocated);
        if (r.Flags & 1) run.image_address = r.ImageAddress;
        if (r.Flags & 2) run.image_base = r.ImageBase;
        if (r.Flags & 4) run.entry = r.Entry;
        record_.peims[r.Peim].run = std::move(run);
        // Taken after the move, so that it points at the stored run and not at the local one.
        run_ = &*record_.peims[r.Peim].run;
        // A fresh decoder for each run: the last one still has `ended` set and would close this
        // run at its first record.
        run_decoder_ = StreamDecoder();
        record_.order.push_back(r.Peim);
        return;
      }
      case FOUNDATION_RECORD_DISPATCH_END: {
        auto r = fixed<FOUNDATION_DISPATCH_END_RECORD>(body);
        // A run is accepted only for a PEIM whose outcome is Ran, so what this finds is a PEIM
        // marked Ran whose run never came.
        for (const PeimDispatch &peim : record_.peims) {
          if ((peim.outcome == PeimOutcome::Ran) != peim.run.has_value()) throw Problem{"a PEIM that ran without its run"};
        }
        record_.passes = r.Passes;
        ended_ = true;
        return;
      }
      default:
        throw Problem{"a record of type " + hex(type) + " outside a PEIM's run"};
    }
  }

  DispatchRecord record_;
  bool begun_ = false;
  bool ended_ = false;
  // Set only while a PEIM's run is being read, and null otherwise; it points into record_.peims.
  PeimRun *run_ = nullptr;
  StreamDecoder run_decoder_;
};

}  // namespace

// Writes in the order DispatchDecoder demands: the dispatch first, every PEIM before the first
// run, and the end last.
std::vector<uint8_t> encode_dispatch_stream(const DispatchRecord &record) {
  StreamWriter out;
  out.record(FOUNDATION_RECORD_DISPATCH,
             FOUNDATION_DISPATCH_RECORD{record.base, static_cast<uint32_t>(record.execution), 0});
  for (const auto &[address, length] : record.read_only) {
    out.record(FOUNDATION_RECORD_READ_ONLY, FOUNDATION_RANGE_RECORD{address, length});
  }
  for (const EFI_GUID &name : record.a_priori) out.record(FOUNDATION_RECORD_A_PRIORI, name);
  for (const PeimDispatch &peim : record.peims) {
    std::vector<uint8_t> body = peim_body(peim);
    out.record(FOUNDATION_RECORD_PEIM, body.data(), body.size());
  }
  // Copied out because the runs arrive as finished bytes, which StreamWriter has no method to
  // append.
  std::vector<uint8_t> bytes = out.bytes();
  for (size_t index : record.order) {
    // Each index in `order` must name a PEIM that has its run; the optional is dereferenced
    // unchecked.
    const PeimRun &run = *record.peims[index].run;
    // An absent value is written as 0 and told from a real 0 by its bit: an image address and an
    // entry without a base give 1 | 4 = 5.
    uint32_t flags = (run.image_address ? 1u : 0u) | (run.image_base ? 2u : 0u) | (run.entry ? 4u : 0u);
    StreamWriter head;
    head.record(FOUNDATION_RECORD_PEIM_RUN,
                FOUNDATION_PEIM_RUN_RECORD{static_cast<uint32_t>(index), run.pass, static_cast<uint32_t>(run.execution),
                                           flags, run.image_address.value_or(0), run.image_base.value_or(0),
                                           run.entry.value_or(0)});
    bytes.insert(bytes.end(), head.bytes().begin(), head.bytes().end());
    // These bytes close with the run's own end record, which is what turns the decoder back to
    // dispatch records.
    std::vector<uint8_t> records = encode_record_stream(run.result, run.record);
    bytes.insert(bytes.end(), records.begin(), records.end());
  }
  StreamWriter end;
  end.record(FOUNDATION_RECORD_DISPATCH_END, FOUNDATION_DISPATCH_END_RECORD{record.passes, 0});
  bytes.insert(bytes.end(), end.bytes().begin(), end.bytes().end());
  return bytes;
}

DispatchRecord decode_dispatch_stream(std::span<const uint8_t> bytes, const FlashContents &contents) {
  DispatchDecoder decoder(contents);
  for_each_record(bytes, [&](uint16_t type, std::span<const uint8_t> body, size_t offset) {
    decoder.take(type, body, offset);
  });
  return decoder.finish(bytes.size());
}

}  // namespace capsule_sim
