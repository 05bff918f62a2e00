// Decoding and telling the debug-console events of the emulated-PC test firmware (a test
// harness, not product).
#include "qemu/machine_events.h"

#include <cstring>

#include "flash/variable_store_writer.h"
#include "machine/machine_protocol.h"
#include "machine/memory_layout.h"
#include "report/names.h"
#include "sim/event_codec.h"

namespace capsule_machine {

namespace {

using capsule_sim::hex32;

// Reads the fixed-size body `T` of an event, or nothing when its length is not T's.
template <typename T>
std::optional<T> body_as(std::span<const uint8_t> body) {
  if (body.size() != sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, body.data(), sizeof(T));
  return value;
}

std::optional<Event> decode_one(uint16_t type, std::span<const uint8_t> body, size_t offset) {
  switch (type) {
    case MACHINE_EVENT_STARTED:
      if (auto r = body_as<MACHINE_STARTED_EVENT>(body); r && r->Signature == MACHINE_INPUT_SIGNATURE) {
        return Started{r->Version};
      }
      return std::nullopt;
    case MACHINE_EVENT_GUARD_ON:
      if (auto r = body_as<MACHINE_GUARD_ON_EVENT>(body)) {
        return GuardOn{r->PagesPlaced,   r->PageTablesUsed, r->FramesEnd,  r->ReadProbeEip,
                       r->WriteProbeEip, r->PushProbeEip,   r->Ud2ProbeEip};
      }
      return std::nullopt;
    case MACHINE_EVENT_BYTES: {
      if (body.size() < 4) return std::nullopt;
      BytesRead read;
      std::memcpy(&read.address, body.data(), 4);
      read.bytes.assign(body.begin() + 4, body.end());
      return read;
    }
    case MACHINE_EVENT_WRITTEN:
      if (auto r = body_as<MACHINE_INPUT_PROBE>(body)) return Written{r->Address, r->Value};
      return std::nullopt;
    case MACHINE_EVENT_PUSHED:
      if (auto r = body_as<uint32_t>(body)) return Pushed{*r};
      return std::nullopt;
    case MACHINE_EVENT_PAGE_FAULT:
      if (auto r = body_as<MACHINE_PAGE_FAULT_EVENT>(body)) return PageFault{r->Address, r->ErrorCode, r->Eip};
      return std::nullopt;
    case MACHINE_EVENT_EXCEPTION:
      if (auto r = body_as<MACHINE_EXCEPTION_EVENT>(body)) return Exception{r->Vector, r->ErrorCode, r->Eip};
      return std::nullopt;
    case MACHINE_EVENT_DOUBLE_FAULT:
      if (auto r = body_as<MACHINE_DOUBLE_FAULT_EVENT>(body)) return DoubleFault{r->Eip, r->Esp, r->Cr2};
      return std::nullopt;
    case MACHINE_EVENT_REFUSED:
      if (auto r = body_as<MACHINE_REFUSED_EVENT>(body)) return Refused{r->Reason, r->Where};
      return std::nullopt;
    case MACHINE_EVENT_FINISHED:
      if (body.empty()) return Finished{};
      return std::nullopt;
    case MACHINE_EVENT_STAGED:
      if (auto r = body_as<MACHINE_STAGED_EVENT>(body)) {
        return Staged{r->ListAddress, r->CapsuleSize, r->DataBlocks, r->Arrays};
      }
      return std::nullopt;
    case MACHINE_EVENT_STORE_WRITE:
      if (auto r = body_as<MACHINE_STORE_WRITE_EVENT>(body)) {
        return StoreWrite{r->Status, r->Offset, r->ChipStatus, r->Programs, r->Erases, r->Reclaimed != 0};
      }
      return std::nullopt;
    case MACHINE_EVENT_REQUEST_DELETED:
      if (auto r = body_as<MACHINE_STORE_WRITE_EVENT>(body)) {
        return RequestDeleted{{r->Status, r->Offset, r->ChipStatus, r->Programs, r->Erases, r->Reclaimed != 0}};
      }
      return std::nullopt;
    case MACHINE_EVENT_CUT:
      if (auto r = body_as<MACHINE_CUT_EVENT>(body)) return Cut{r->Programs, r->CutBy};
      return std::nullopt;
    case MACHINE_EVENT_BATCH_INPUT:
      if (auto r = body_as<MACHINE_BATCH_INPUT_EVENT>(body)) return BatchStart{r->Index};
      return std::nullopt;
    case MACHINE_EVENT_BATCH_END:
      if (auto r = body_as<MACHINE_BATCH_END_EVENT>(body)) return BatchEnd{r->Index, r->Code};
      return std::nullopt;
    case MACHINE_EVENT_PEIM_CALLED:
      if (auto r = body_as<MACHINE_PEIM_CALLED_EVENT>(body);
          r && (r->Execution == FOUNDATION_EXECUTION_IN_PLACE || r->Execution == FOUNDATION_EXECUTION_RELOCATED)) {
        return PeimCalled{r->FileAddress, r->Execution == FOUNDATION_EXECUTION_RELOCATED, r->ImageAddress,
                          r->ImageBase, r->Pass};
      }
      return std::nullopt;
    default:
      if (capsule_sim::StreamDecoder::is_foundation_event(type)) {
        return FoundationEvent{type, std::vector<uint8_t>(body.begin(), body.end()), offset};
      }
      return std::nullopt;
  }
}

std::string bytes_text(const std::vector<uint8_t> &bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

struct Describer {
  std::string operator()(const Started &r) const { return "started (protocol " + std::to_string(r.version) + ")"; }
  std::string operator()(const GuardOn &r) const {
    return "guard on: " + std::to_string(r.pages_placed) + " pages placed, " + std::to_string(r.page_tables) +
           " page tables";
  }
  std::string operator()(const BytesRead &r) const {
    return "read " + std::to_string(r.bytes.size()) + (r.bytes.size() == 1 ? " byte" : " bytes") + " at " +
           hex32(r.address) + ": " + bytes_text(r.bytes);
  }
  std::string operator()(const Written &r) const {
    return "wrote " + capsule_sim::hex(r.value & 0xFF) + " to " + hex32(r.address);
  }
  std::string operator()(const Pushed &r) const { return "pushed with ESP " + hex32(r.stack_pointer); }
  std::string operator()(const PageFault &r) const {
    return "page fault at " + hex32(r.address) + " (" + page_fault_access(r.error_code) + ", error code " +
           capsule_sim::hex(r.error_code) + "), EIP " + hex32(r.eip);
  }
  std::string operator()(const Exception &r) const {
    return "exception " + std::to_string(r.vector) + ", error code " + capsule_sim::hex(r.error_code) + ", EIP " +
           hex32(r.eip);
  }
  std::string operator()(const DoubleFault &r) const {
    return "double fault (a fault while delivering one, as with no usable stack): EIP " + hex32(r.eip) + ", ESP " +
           hex32(r.esp) + ", CR2 " + hex32(r.cr2);
  }
  std::string operator()(const Refused &r) const { return "refused: " + refusal_text(r.reason, r.where); }
  std::string operator()(const Finished &) const { return "finished"; }
  std::string operator()(const Staged &r) const {
    return "staged a capsule of " + std::to_string(r.capsule_size) + " bytes in " + std::to_string(r.data_blocks) +
           (r.data_blocks == 1 ? " data block" : " data blocks") + ", its list at " + hex32(r.list_address) + " in " +
           std::to_string(r.arrays) + (r.arrays == 1 ? " descriptor array" : " descriptor arrays");
  }
  std::string operator()(const StoreWrite &r) const {
    return std::string("wrote the variable into the store: ") +
           VariableWriteStatusText(static_cast<VARIABLE_WRITE_STATUS>(r.status)) + " after " +
           std::to_string(r.programs) + " programs" +
           (r.erases != 0 ? " and " + std::to_string(r.erases) + " erases" : std::string()) +
           (r.reclaimed ? ", the store reclaimed into the unit's other region" : "");
  }
  std::string operator()(const RequestDeleted &r) const {
    return std::string("deleted the request from the store: ") +
           VariableWriteStatusText(static_cast<VARIABLE_WRITE_STATUS>(r.deletion.status)) + " after " +
           std::to_string(r.deletion.programs) + " programs";
  }
  std::string operator()(const Cut &r) const {
    return std::string(r.cut_by == MACHINE_CUT_WARM_RESET ? "reset through port 0xCF9" : "cut the power") +
           " after " + std::to_string(r.programs) + " programs";
  }
  std::string operator()(const BatchStart &r) const { return "input " + std::to_string(r.index) + " of the batch"; }
  std::string operator()(const BatchEnd &r) const {
    return "input " + std::to_string(r.index) + " of the batch ended with code " + hex32(r.code);
  }
  std::string operator()(const PeimCalled &r) const {
    return "the PEIM's file at " + hex32(r.file_address) + " called " +
           (r.relocated ? "relocated into RAM, its image at " : "in place, its image at ") + hex32(r.image_address);
  }
  std::string operator()(const FoundationEvent &r) const {
    return "Foundation event " + std::to_string(r.type) + " (" + std::to_string(r.body.size()) + " bytes)";
  }
};

}  // namespace

DecodedEvents decode_events(std::span<const uint8_t> console) {
  DecodedEvents decoded;
  size_t at = 0;
  while (at < console.size()) {
    if (console.size() - at < sizeof(MACHINE_EVENT_HEADER)) {
      decoded.problem = "an event header cut short at byte " + std::to_string(at);
      return decoded;
    }
    MACHINE_EVENT_HEADER header;
    std::memcpy(&header, console.data() + at, sizeof(header));
    size_t body_at = at + sizeof(header);
    if (console.size() - body_at < header.Length) {
      decoded.problem = "an event of type " + std::to_string(header.Type) + " cut short at byte " + std::to_string(at);
      return decoded;
    }
    auto record = decode_one(header.Type, console.subspan(body_at, header.Length), at);
    if (!record) {
      decoded.problem = "an unknown event (type " + std::to_string(header.Type) + ", " +
                        std::to_string(header.Length) + " bytes) at byte " + std::to_string(at);
      return decoded;
    }
    decoded.events.push_back(std::move(*record));
    at = body_at + header.Length;
  }
  return decoded;
}

std::string describe(const Event &record) { return std::visit(Describer{}, record); }

std::string page_fault_access(uint32_t error_code) {
  constexpr uint32_t kPresent = 0x1, kWrite = 0x2, kFetch = 0x10;
  std::string access = (error_code & kFetch) ? "an instruction fetch" : (error_code & kWrite) ? "a write" : "a read";
  return access + ((error_code & kPresent) ? " to a read-only page" : " of a page not present");
}

std::string refusal_text(uint32_t reason, uint32_t where) {
  const std::string page = "page " + hex32(where);
  const std::string offset = "at offset " + hex32(where) + " of the input";
  switch (reason) {
    case MachineRefusedNoFwCfg:
      return "no fw_cfg device with the DMA interface";
    case MachineRefusedSmallRam:
      return "only " + std::to_string(where) + " MiB of RAM; at least 512 MiB are needed";
    case MachineRefusedNoInput:
      return std::string("no fw_cfg file ") + MACHINE_INPUT_NAME;
    case MachineRefusedBadHeader:
      return "the input's header (signature, version or flash base) is wrong";
    case MachineRefusedBadEntry:
      return "a bad entry " + offset;
    case MachineRefusedUnalignedPage:
      return "a page address " + hex32(where) + " that is not page-aligned";
    case MachineRefusedHarnessPage:
      return page + " lies in the test firmware's own memory";
    case MachineRefusedFlashPage:
      return page + " lies in the flash, which is read-only";
    case MachineRefusedPagePlacedTwice:
      return page + " is placed twice";
    case MachineRefusedOutOfFrames:
      return page + " found no free RAM frame";
    case MachineRefusedOutOfPageTables:
      return page + " found no RAM frame for its page table";
    case MachineRefusedTooManyProbes:
      return "too many probes, " + offset;
    case MachineRefusedReadTooLong:
      return "a read probe of more than 4096 bytes, or past 4 GiB, " + offset;
    case MachineRefusedFwCfgError:
      return "fw_cfg reported an error reading the input " + offset;
    case MachineRefusedTooManyFailures:
      return "more than " + std::to_string(MACHINE_FAIL_LIMIT) + " failing services, " + offset;
    case MachineRefusedBadHob:
      return "a HOB that does not fit the HOB list, " + offset;
    case MachineRefusedNoPeimVolume:
      return "no firmware volume of the flash holds the PEIM's file";
    case MachineRefusedBadPeimFile:
      return "the PEIM's file at flash offset " + hex32(where) + " has no dependency or TE section that reads";
    case MachineRefusedBadDependency:
      return "the PEIM's dependency expression at flash offset " + hex32(where) + " does not evaluate";
    case MachineRefusedTooManyPeims:
      return "more than 16 PEIM files in the flash, the first left over at flash offset " + hex32(where);
    case MachineRefusedNoCapsule:
      return "the operating system's half found no capsule file (fw_cfg " + std::string(MACHINE_CAPSULE_NAME) +
             "), or an empty one";
    case MachineRefusedNoStore:
      return "no variable store at the start of the store's unit at " + hex32(where);
    case MachineRefusedRelocationAreaFull:
      return "the PEIMs' copies in RAM do not fit their area (" + hex32(MACHINE_RELOCATION_AREA) + ", " +
             hex32(MACHINE_RELOCATION_AREA_SIZE) + " bytes) at the PEIM's file at flash offset " + hex32(where);
    case MachineRefusedNoNoExecute:
      return "the processor has no PAE paging with the no-execute bit (CPUID 0x80000001 EDX bit 20), which the "
             "test firmware's paging needs (QEMU's -cpu qemu32,+nx has it)";
    case MachineRefusedNotInPlace:
      return "the PEIM's TE image at flash offset " + hex32(where) + " is not rebased to run where it lies";
    default:
      return "reason " + std::to_string(reason) + " (" + hex32(where) + ")";
  }
}

}  // namespace capsule_machine
