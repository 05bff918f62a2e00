// Builds the report from what the platform recorded and from the boot model. Values are
// turned into text here and nowhere else.
#include "report/report.h"

#include <string.h>

#include <algorithm>
#include <sstream>

#include "records/boot_mode.h"
#include "records/capsule_handoff_file.h"
#include "records/hob.h"
#include "report/names.h"
#include "scenario/application_names.h"
#include "scenario/handoff_calls.h"
#include "report/flash_report.h"

namespace capsule_tool {
namespace {

using capsule_sim::CallValue;
using capsule_sim::ConfinedStop;
using capsule_tool::describe_status;
using capsule_sim::hex;
using capsule_sim::hex32;
using capsule_sim::RunTrace;
using capsule_sim::Service;
using capsule_sim::ServiceCall;
using json = nlohmann::ordered_json;

std::string name_text(const std::u16string &name) {
  std::string text = "\"";
  for (char16_t c : name) text += c < 0x80 ? static_cast<char>(c) : '?';
  return text + "\"";
}

bool high_bits(uint64_t value) { return (value >> 32) != 0; }

// Where a 64-bit address has high bits, the text says which 32 bits the module follows.
std::string followed(uint64_t address) {
  if (!high_bits(address)) return hex32(address);
  return hex32(address) + " (followed through its low 32 bits, " + hex32(Low32Bits(address)) + ")";
}

std::string entry_line(const WalkEntry &entry, const ListWalk &walk, bool first_data) {
  std::ostringstream line;
  line << "  " << hex32(entry.address) << "  ";
  switch (entry.kind) {
    case EntryKind::End:
      line << "end";
      break;
    case EntryKind::Continuation:
      line << "continuation to " << hex32(entry.target);
      break;
    case EntryKind::Data:
      line << "data block of " << hex(entry.length) << " bytes at " << hex32(entry.target);
      if (first_data && walk.first_header) {
        line << ", capsule " << capsule_tool::guid_display(walk.first_header->guid) << " flags "
             << hex32(walk.first_header->flags);
      }
      break;
  }
  if (auto note = entry_note(entry)) line << " (" << *note << ")";
  return line.str();
}

void walk_lines(std::ostringstream &out, const ListWalk &walk, uint64_t variable) {
  out << "Descriptor list at " << hex32(walk.start) << ", from \"CapsuleUpdateData\"";
  if (high_bits(variable)) out << " (its value " << hex32(variable) << " is followed through its low 32 bits)";
  out << ":\n";
  bool first_data = true;
  for (const WalkEntry &entry : walk.entries) {
    out << entry_line(entry, walk, first_data && entry.kind == EntryKind::Data) << "\n";
    first_data = first_data && entry.kind != EntryKind::Data;
  }
  if (walk.entries_seen > walk.entries.size()) {
    out << "  ... " << walk.entries_seen - walk.entries.size() << " more entries\n";
  }
  out << "  " << walk.data_blocks << " data block" << (walk.data_blocks == 1 ? "" : "s");
  if (walk.data_blocks > 1 && walk.capsules > 1 && walk.capsule_left == 0) {
    out << " holding " << walk.capsules << " capsules";
  }
  out << ", " << hex(walk.total_length) << " bytes in all";
  if (walk.fault) out << "; " << *walk.fault;
  out << "\n";
}

// The walk is shown only where the module read the list itself.
bool module_walked_list(const RunReport &report) {
  if (!report.boot.walk) return false;
  for (const ServiceCall &call : report.record->calls) {
    if (call.calls(Service::GetVariable) && call.status && !EFI_ERROR(*call.status)) return true;
  }
  return false;
}

// The capsule HOB is shown where the module took its capsule from one.
bool module_took_capsule_hob(const RunReport &report) {
  if (!report.boot.capsule_hob) return false;
  for (const ServiceCall &call : report.record->calls) {
    if (call.calls(Service::GetHobList)) return call.status && !EFI_ERROR(*call.status);
  }
  return false;
}

void capsule_hob_line(std::ostringstream &out, const CapsuleHob &hob) {
  out << "Capsule HOB at " << hex32(hob.address) << ", the first in the list: BaseAddress " << followed(hob.base)
      << "; its Length " << hex(hob.length) << " is not read\n\n";
}

void left_behind(std::ostringstream &out, const RunTrace &record) {
  out << "Left behind:";
  std::vector<Handoff> handed_off = handoffs(record);
  bool nothing =
      record.allocations.empty() && record.copies.empty() && record.created_hobs.empty() && handed_off.empty();
  if (nothing) out << " nothing";
  out << "\n";
  for (const capsule_sim::Allocation &a : record.allocations) {
    out << "  pages     " << a.pages << " of memory type " << a.memory_type
        << (a.memory_type == EfiRuntimeServicesData ? " (EfiRuntimeServicesData)" : "") << " at " << hex32(a.address)
        << "\n";
  }
  for (const capsule_sim::Copy &c : record.copies) {
    out << "  copy      " << hex(c.length) << " bytes from " << hex32(c.source) << " to " << hex32(c.destination)
        << "\n";
  }
  for (const capsule_sim::CreatedHob &hob : record.created_hobs) {
    out << "  HOB       type " << hex(hob.type) << " at " << hex32(hob.address);
    if (hob.capsule_base) {
      out << ": capsule HOB, BaseAddress " << hex32(*hob.capsule_base) << ", Length " << hex(*hob.capsule_length);
    }
    out << "\n";
  }
  for (const Handoff &handoff : handed_off) {
    out << "  hand-off  HandleCapsule received " << hex32(handoff.capsule_base) << ", a capsule of kind "
        << kind_text(handoff.first_bytes) << "\n";
  }
}

json hex_or_null(std::optional<uint64_t> value) { return value ? json(hex32(*value)) : json(nullptr); }

json bound_json(const std::optional<capsule_sim::BoundReached> &reached) {
  if (!reached) return nullptr;
  bool has_limit = reached->bound != capsule_sim::Bound::ServiceFrames;
  return {{"name", std::string(bound_name(reached->bound))},
          {"limit", has_limit ? json(reached->limit) : json(nullptr)},
          {"words", bound_words(*reached)}};
}

json exception_json(const std::optional<capsule_sim::FaultException> &exception) {
  if (!exception) return nullptr;
  return {{"vector", exception->vector},
          {"name", exception_name(exception->vector)},
          {"error_code", hex32(exception->error_code)},
          {"access", exception->access ? json(std::string(access_name(*exception->access))) : json(nullptr)}};
}

// A value of a call in the report's one encoding: hex strings for addresses, lengths,
// types and codes, numbers for counts, GUIDs in their text form, names as they are.
json value_json(const CallValue &value) {
  switch (value.kind) {
    case CallValue::Kind::Null:
      return nullptr;
    case CallValue::Kind::Address:
    case CallValue::Kind::Number:
    case CallValue::Kind::Code:
      return hex32(value.number);
    case CallValue::Kind::Count:
      return value.number;
    case CallValue::Kind::Guid:
      return capsule_sim::guid_text(value.guid);
    case CallValue::Kind::UnreadableGuid:
      return {{"unreadable_at", hex32(value.number)}};
    case CallValue::Kind::Name: {
      std::string text;
      for (char16_t c : value.name) text += c < 0x80 ? static_cast<char>(c) : '?';
      return text;
    }
    case CallValue::Kind::HostPointer:
      return "host";
  }
  return nullptr;
}

// A field that a call records more than once (each GUID of an InstallPpi list) is an
// array of its values, in order, so that no value is lost to the one after it.
json values_json(const std::vector<CallValue> &values) {
  json object = json::object();
  for (const CallValue &value : values) {
    std::string name(capsule_tool::field_name(value.field));
    size_t times =
        std::count_if(values.begin(), values.end(), [&](const CallValue &other) { return other.field == value.field; });
    if (times == 1) {
      object[name] = value_json(value);
    } else {
      if (!object.contains(name)) object[name] = json::array();
      object[name].push_back(value_json(value));
    }
  }
  return object;
}

// A PPI's function's arguments, each named for its place.
json ppi_arguments_json(const ServiceCall &call) {
  json object = json::object();
  for (size_t i = 0; i < call.arguments.size(); ++i) object[argument_name(call, i)] = value_json(call.arguments[i]);
  return object;
}

json call_json(const ServiceCall &call) {
  return {{"service", call_name(call)},
          {"arguments", call.ppi ? ppi_arguments_json(call) : values_json(call.arguments)},
          {"outputs", values_json(call.outputs)},
          {"status", hex_or_null(call.status ? std::optional<uint64_t>(*call.status) : std::nullopt)},
          {"unsupported", call.unsupported}};
}

json walk_json(const ListWalk &walk) {
  json entries = json::array();
  for (const WalkEntry &entry : walk.entries) {
    const char *kind = entry.kind == EntryKind::Data           ? "data"
                       : entry.kind == EntryKind::Continuation ? "continuation"
                                                               : "end";
    auto note = entry_note(entry);
    entries.push_back({{"address", hex32(entry.address)},
                       {"kind", kind},
                       {"length", entry.length_read ? json(hex32(entry.length)) : json(nullptr)},
                       {"union", hex32(entry.target)},
                       {"note", note ? json(*note) : json(nullptr)}});
  }
  return {{"start", hex32(walk.start)},
          {"entries", entries},
          {"entries_seen", walk.entries_seen},
          {"data_blocks", walk.data_blocks},
          {"capsules", walk.capsule_left == 0 ? walk.capsules : 0},
          {"fault", walk.fault ? json(*walk.fault) : json(nullptr)}};
}

std::string place_text(const CodePlace &place) { return hex32(place.address) + " (" + place.place + ")"; }

json place_json(const std::optional<CodePlace> &place) {
  if (!place) return nullptr;
  return {{"address", hex32(place->address)}, {"place", place->place}};
}

std::string signal_name(int signal) {
  const char *name = sigabbrev_np(signal);
  return name ? std::string("SIG") + name : "signal " + std::to_string(signal);
}

std::string signal_words(int signal) {
  const char *words = sigdescr_np(signal);
  return signal_name(signal) + (words ? std::string(" (") + words + ")" : "");
}

std::string seconds_text(unsigned seconds) { return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds"); }

const char *stop_kind_name(ConfinedStop::Kind kind) {
  switch (kind) {
    case ConfinedStop::Kind::Signal:
      return "signal";
    case ConfinedStop::Kind::SystemCall:
      return "system call";
    case ConfinedStop::Kind::TimeLimit:
      return "time limit";
    case ConfinedStop::Kind::Exited:
      return "exit";
  }
  return "?";
}

std::string at_text(const std::optional<CodePlace> &place) {
  return place ? " at " + place_text(*place) : " at a place that could not be read";
}

// The report's Result line for a stopped run, after "Result: ".
std::string stop_result(const StoppedRun &stopped) {
  const ConfinedStop &stop = stopped.stop;
  switch (stop.kind) {
    case ConfinedStop::Kind::Signal: {
      std::string text = "stopped by " + signal_words(stop.signal) +
                         (stop.vector ? ", the processor's " + exception_name(*stop.vector) : std::string()) +
                         at_text(stopped.instruction);
      return stopped.access ? text + ", on an access to " + place_text(*stopped.access) : text;
    }
    case ConfinedStop::Kind::SystemCall:
      return "stopped by " + signal_words(stop.signal) + " for system call " +
             (stop.system_call ? std::to_string(*stop.system_call) : std::string("(unknown)")) + ", made" +
             at_text(stopped.instruction) + ": the image may make no system call of its own";
    case ConfinedStop::Kind::TimeLimit:
      if (stopped.on_machine) {
        return "stopped by the watchdog, not returned after " + seconds_text(stopped.time_limit) +
               " on the emulated PC";
      }
      return "stopped at the time limit, not returned after " + seconds_text(stopped.time_limit) + ", running" +
             at_text(stopped.instruction);
    case ConfinedStop::Kind::Exited:
      return "stopped: its process ended with exit status " + std::to_string(stop.exit_status) +
             " before the run returned";
  }
  return "stopped";
}

std::string stop_reason(const RunReport &report) {
  if (report.stopped->on_machine) {
    return "the module did not return from its entry point on the emulated PC, and the host ended QEMU; what it did "
           "before is not shown";
  }
  if (report.dispatch) {
    return "a PEIM did not return from its entry point; the dispatch above is all that ran before it was stopped";
  }
  return "the image did not return from its entry point; the service calls above are all it made before it "
         "was stopped";
}

json stopped_json(const StoppedRun &stopped) {
  const ConfinedStop &stop = stopped.stop;
  bool by_signal = stop.kind == ConfinedStop::Kind::Signal || stop.kind == ConfinedStop::Kind::SystemCall;
  return {{"kind", stop_kind_name(stop.kind)},
          {"signal", by_signal ? json(signal_name(stop.signal)) : json(nullptr)},
          {"instruction", place_json(stopped.instruction)},
          {"access", place_json(stopped.access)},
          {"exception", stop.vector ? json(exception_name(*stop.vector)) : json(nullptr)},
          {"system_call", stop.system_call ? json(*stop.system_call) : json(nullptr)},
          {"time_limit", stop.kind == ConfinedStop::Kind::TimeLimit ? json(stopped.time_limit) : json(nullptr)},
          {"exit_status", stop.kind == ConfinedStop::Kind::Exited ? json(stop.exit_status) : json(nullptr)},
          {"result", stop_result(stopped)}};
}

// The fields only a mode of the simulator fills (--capsule, --as-os), null until it does, so
// that every report holds every field.
void add_mode_fields(json &out) {
  out["capsule_notes"] = nullptr;
  out["first_boot"] = nullptr;
}

// What the run's records tell: its calls and what they left.
void add_events(json &out, const RunTrace &record) {
  json calls = json::array();
  json details = json::array();
  for (const ServiceCall &call : record.calls) {
    calls.push_back(call_name(call));
    details.push_back(call_json(call));
  }
  json codes = json::array();
  for (const capsule_sim::StatusCodeReport &code : record.status_codes) {
    codes.push_back({{"type", hex32(code.type)},
                     {"value", hex32(code.value)},
                     {"instance", code.instance},
                     {"caller", code.caller ? json(capsule_sim::guid_text(*code.caller)) : json(nullptr)}});
  }
  json allocations = json::array();
  for (const capsule_sim::Allocation &a : record.allocations) {
    allocations.push_back({{"memory_type", a.memory_type}, {"pages", a.pages}, {"address", hex32(a.address)}});
  }
  json copies = json::array();
  for (const capsule_sim::Copy &c : record.copies) {
    copies.push_back({{"destination", hex32(c.destination)}, {"source", hex32(c.source)}, {"length", hex32(c.length)}});
  }
  json hobs = json::array();
  for (const capsule_sim::CreatedHob &hob : record.created_hobs) {
    hobs.push_back({{"address", hex32(hob.address)},
                    {"type", hex32(hob.type)},
                    {"length", hex32(hob.length)},
                    {"base_address", hex_or_null(hob.capsule_base)},
                    {"capsule_length", hex_or_null(hob.capsule_length)}});
  }
  out["calls"] = std::move(calls);
  out["call_details"] = std::move(details);
  out["status_codes"] = std::move(codes);
  out["allocations"] = std::move(allocations);
  out["copies"] = std::move(copies);
  out["hobs_created"] = std::move(hobs);
  std::vector<Handoff> handed_off = handoffs(record);
  out["handed_off"] =
      hex_or_null(handed_off.empty() ? std::nullopt : std::optional<uint64_t>(handed_off[0].capsule_base));
}

std::string stopped_text_report(const RunReport &report) {
  std::ostringstream out;
  out << "Capsule hand-off run: " << report.source << "\n";
  out << "Boot mode at entry: " << boot_mode_text(report.entry_boot_mode) << "\n\n";
  if (report.dispatch) out << dispatch_text(*report.dispatch, report.flash_name);
  if (report.record != nullptr) {
    out << "Service calls before the stop:\n";
    size_t number = 0;
    for (const ServiceCall &call : report.record->calls) out << "  " << ++number << ". " << call_line(call) << "\n";
    if (report.record->calls.empty()) out << "  none\n";
    out << "\n";
  }
  out << "Result: " << stop_result(*report.stopped) << "\n";
  out << "Why: " << stop_reason(report) << "\n";
  return out.str();
}

// Every field of the report, with what only the run's records tell null.
json stopped_json_report(const RunReport &report) {
  json out;
  out["report_version"] = kJsonReportVersion;
  out["status"] = nullptr;
  out["status_name"] = nullptr;
  out["boot_mode_at_entry"] = hex32(report.entry_boot_mode);
  for (const char *field : {"boot_mode", "calls", "call_details", "status_codes", "allocations", "copies",
                            "hobs_created", "handed_off", "fault", "fault_instruction", "exception", "bound", "stack_bytes",
                            "walk"})
    out[field] = nullptr;
  // The platform's records up to the stop, where it kept them.
  if (report.record != nullptr) {
    add_events(out, *report.record);
    out["stack_bytes"] = report.result.stack_bytes ? json(*report.result.stack_bytes) : json(nullptr);
  }
  out["reason"] = stop_reason(report);
  out["stopped"] = stopped_json(*report.stopped);
  out["dispatch"] = report.dispatch ? dispatch_json(*report.dispatch) : json(nullptr);
  add_mode_fields(out);
  return out;
}

}  // namespace

std::string value_text(const CallValue &value) {
  switch (value.kind) {
    case CallValue::Kind::Null:
      return "NULL";
    case CallValue::Kind::Address:
    case CallValue::Kind::Code:
      return hex32(value.number);
    case CallValue::Kind::Number:
      return hex(value.number);
    case CallValue::Kind::Count:
      return std::to_string(value.number);
    case CallValue::Kind::Guid:
      return capsule_tool::guid_display(value.guid);
    case CallValue::Kind::UnreadableGuid:
      return hex32(value.number) + " (unreadable)";
    case CallValue::Kind::Name:
      return name_text(value.name);
    case CallValue::Kind::HostPointer:
      return "(module data)";
  }
  return "?";
}

std::string call_line(const ServiceCall &call) {
  std::string line = call_name(call) + "(";
  for (size_t i = 0; i < call.arguments.size(); ++i) {
    line += (i ? ", " : "") + argument_name(call, i) + "=" + value_text(call.arguments[i]);
  }
  line += ")";
  if (call.status) line += " -> " + describe_status(*call.status);
  for (const CallValue &value : call.outputs) {
    line += ", " + std::string(capsule_tool::field_name(value.field)) + "=" + value_text(value);
  }
  if (call.unsupported) line += " (not implemented by the platform)";
  return line;
}

std::optional<std::string> entry_note(const WalkEntry &entry) {
  switch (entry.kind) {
    case EntryKind::End:
      if (!entry.length_read) return "its Length lies where nothing was placed, and is not read";
      if (entry.length == 0) return std::nullopt;
      return "its pointer is zero, so its Length " + hex(entry.length) + " is ignored";
    case EntryKind::Continuation:
      if (!high_bits(entry.target)) return std::nullopt;
      return "followed through its low 32 bits, to " + hex32(Low32Bits(entry.target));
    case EntryKind::Data:
      if (!high_bits(entry.target)) return std::nullopt;
      return "read through its low 32 bits, at " + hex32(Low32Bits(entry.target));
  }
  return std::nullopt;
}

std::optional<std::string> explain(const RunReport &report) {
  if (report.stopped) return stop_reason(report);
  // Ahead of the dispatch's reason: the function a call at a bound would have reached may lie
  // in read-only flash, and the fault there is no write.
  if (report.result.bound) {
    return std::string("the PEIM reached a bound of what the Foundation spends on its behalf (named in the result), ") +
           "and the call past it faulted at the function it would have reached";
  }
  if (report.dispatch) {
    if (auto why = dispatch_reason(*report.dispatch, gCapsuleHandoffPeiFileGuid)) return why;
  }
  if (!report.result.status && !report.result.fault && !report.result.fault_exception) return std::nullopt;
  return capsule_tool::explain(report.boot, *report.record, report.result);
}

std::string text_report(const RunReport &report) {
  if (report.stopped) return stopped_text_report(report);
  const RunTrace &record = *report.record;
  std::ostringstream out;
  out << "Capsule hand-off run: " << report.source << "\n";
  out << "Boot mode at entry: " << boot_mode_text(report.entry_boot_mode) << "\n\n";
  if (report.dispatch) out << dispatch_text(*report.dispatch, report.flash_name);
  out << "Service calls:\n";
  size_t number = 0;
  for (const ServiceCall &call : record.calls) out << "  " << ++number << ". " << call_line(call) << "\n";
  if (record.calls.empty()) out << "  none\n";
  out << "\n";
  if (module_took_capsule_hob(report)) capsule_hob_line(out, *report.boot.capsule_hob);
  if (module_walked_list(report)) {
    walk_lines(out, *report.boot.walk, report.boot.variable.value_or(0));
    out << "\n";
  }
  out << "Status codes:";
  if (record.status_codes.empty()) out << " none";
  out << "\n";
  for (const capsule_sim::StatusCodeReport &code : record.status_codes) {
    out << "  type " << hex32(code.type) << " value " << hex32(code.value) << " instance " << code.instance
        << " caller " << (code.caller ? capsule_tool::guid_display(*code.caller) : "NULL") << "\n";
  }
  left_behind(out, record);
  out << "Boot mode after: " << boot_mode_text(record.boot_mode) << "\n";
  if (report.result.stack_bytes) {
    out << "Stack: " << *report.result.stack_bytes
        << " bytes at the deepest service call, below the entry's return address\n";
  }
  if (report.result.fault) {
    bool in_flash = report.dispatch && report.dispatch->in_read_only_flash(*report.result.fault);
    out << "Result: the run faulted at " << hex32(*report.result.fault)
        << (in_flash ? " (read-only flash)" : " (guarded memory)");
    if (report.fault_instruction) out << ", by the instruction at " << place_text(*report.fault_instruction);
    if (auto access = capsule_tool::fault_access(report.result)) out << ", " << access_name(*access);
    if (report.result.bound) out << ", at a bound: " << bound_words(*report.result.bound);
    out << "\n";
  } else if (const auto &exception = report.result.fault_exception) {
    out << "Result: the run faulted with " << exception_name(exception->vector) << ", error code "
        << hex32(exception->error_code);
    if (report.fault_instruction) out << ", raised by the instruction at " << place_text(*report.fault_instruction);
    out << "\n";
  } else if (!report.result.status) {
    out << "Result: the module was not dispatched\n";
  } else {
    out << "Result: " << describe_status(*report.result.status) << "\n";
  }
  if (auto why = explain(report)) out << "Why: " << *why << "\n";
  return out.str();
}

json json_report(const RunReport &report) {
  if (report.stopped) return stopped_json_report(report);
  const RunTrace &record = *report.record;
  json out;
  out["report_version"] = kJsonReportVersion;
  if (report.result.status) {
    out["status"] = hex32(*report.result.status);
    auto name = capsule_tool::status_name(*report.result.status);
    out["status_name"] = name ? json(std::string(*name)) : json(nullptr);
  } else {
    out["status"] = nullptr;
    out["status_name"] = nullptr;
  }
  out["boot_mode_at_entry"] = hex32(report.entry_boot_mode);
  out["boot_mode"] = hex32(record.boot_mode);
  add_events(out, record);
  out["fault"] = hex_or_null(report.result.fault);
  out["fault_instruction"] = place_json(report.fault_instruction);
  out["exception"] = report.on_machine ? exception_json(report.result.fault_exception) : nlohmann::ordered_json(nullptr);
  out["bound"] = bound_json(report.result.bound);
  out["stack_bytes"] = report.result.stack_bytes ? json(*report.result.stack_bytes) : json(nullptr);
  out["walk"] = module_walked_list(report) ? walk_json(*report.boot.walk) : json(nullptr);
  auto why = explain(report);
  out["reason"] = why ? json(*why) : json(nullptr);
  out["stopped"] = nullptr;
  out["dispatch"] = report.dispatch ? dispatch_json(*report.dispatch) : json(nullptr);
  add_mode_fields(out);
  return out;
}

}  // namespace capsule_tool
