// Builds the report from what the platform recorded; the reason line reads the end of the
// call sequence, where the module stopped, and the walk of the list it was given.
#include "tools/report.h"

#include <cstring>
#include <sstream>

#include "records/boot_mode.h"
#include "records/hob.h"
#include "sim/names.h"

namespace capsule_tool {
namespace {

using capsule_sim::describe_status;
using capsule_sim::hex;
using capsule_sim::hex32;
using capsule_sim::Service;
using capsule_sim::ServiceCall;

std::string boot_mode_text(EFI_BOOT_MODE mode) {
  const char *name = nullptr;
  switch (mode) {
    case BOOT_WITH_FULL_CONFIGURATION:
      name = "BOOT_WITH_FULL_CONFIGURATION";
      break;
    case BOOT_WITH_MINIMAL_CONFIGURATION:
      name = "BOOT_WITH_MINIMAL_CONFIGURATION";
      break;
    case BOOT_ASSUMING_NO_CONFIGURATION_CHANGES:
      name = "BOOT_ASSUMING_NO_CONFIGURATION_CHANGES";
      break;
    case BOOT_ON_S3_RESUME:
      name = "BOOT_ON_S3_RESUME";
      break;
    case BOOT_ON_FLASH_UPDATE:
      name = "BOOT_ON_FLASH_UPDATE";
      break;
    case BOOT_IN_RECOVERY_MODE:
      name = "BOOT_IN_RECOVERY_MODE";
      break;
    default:
      break;
  }
  return name ? hex(mode) + " (" + name + ")" : hex(mode);
}

const ServiceCall *last_call(const capsule_sim::Platform &platform) {
  return platform.calls().empty() ? nullptr : &platform.calls().back();
}

std::string argument(const ServiceCall &call, const std::string &name) {
  for (const auto &[key, value] : call.arguments) {
    if (key == name) return value;
  }
  return "?";
}

// The capsule kind at an address, as far as simulated memory shows it.
std::string kind_at(const capsule_sim::Platform &platform, uint64_t address) {
  if (!platform.memory().is_accessible(address, sizeof(EFI_GUID))) return "unreadable memory";
  EFI_GUID guid;
  std::memcpy(&guid, platform.memory().pointer(static_cast<uint32_t>(address)), sizeof guid);
  return capsule_sim::guid_display(guid);
}

std::optional<std::string> explain_variable_read(const ServiceCall &call) {
  EFI_STATUS status = *call.status;
  if (status == EFI_NOT_FOUND) return std::string("there is no \"CapsuleUpdateData\" variable, and no capsule HOB");
  if (status == EFI_BUFFER_TOO_SMALL) {
    std::string size = "?";
    for (const auto &[key, value] : call.outputs) {
      if (key == "DataSize") size = value;
    }
    return "the \"CapsuleUpdateData\" value is " + size + " bytes; it must be at most 8";
  }
  return "reading \"CapsuleUpdateData\" failed with " + describe_status(status);
}

std::optional<std::string> explain_list(const RunReport &report) {
  if (!report.walk) return std::nullopt;
  if (report.walk->start == 0)
    return std::string("the \"CapsuleUpdateData\" value names no list: its low 32 bits are zero");
  if (report.walk->fault) return "the descriptor list is rejected: " + *report.walk->fault;
  return why_not_taken_up(*report.walk);
}

}  // namespace

std::optional<std::string> explain(const RunReport &report) {
  const capsule_sim::Platform &platform = *report.platform;
  if (report.result.fault) {
    uint64_t fault = *report.result.fault;
    return fault >= capsule_sim::PhysicalMemory::kSize
               ? "the module read past 4 GiB, at " + hex32(fault)
               : "the module read " + hex32(fault) + ", where nothing was placed";
  }
  if (!EFI_ERROR(*report.result.status)) return std::nullopt;
  const ServiceCall *last = last_call(platform);
  if (last == nullptr) return std::nullopt;
  switch (last->service) {
    case Service::LocatePpi:
      if (argument(*last, "Guid") == "EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID") {
        return "the read-only variable PPI is not available: LocatePpi returned " + describe_status(*last->status);
      }
      return "PEI_CAPSULE_HANDOFF_PPI is not available: LocatePpi returned " + describe_status(*last->status) +
             "; the boot mode stays " + boot_mode_text(platform.boot_mode());
    case Service::GetVariable:
      if (last->status && EFI_ERROR(*last->status)) return explain_variable_read(*last);
      return explain_list(report);
    case Service::ReportStatusCode:
      return explain_list(report);
    case Service::AllocatePages:
      return "AllocatePages for " + argument(*last, "Pages") + " pages returned " + describe_status(*last->status) +
             ", not EFI_SUCCESS";
    case Service::CreateHob:
      if (last->status && EFI_ERROR(*last->status)) {
        return "CreateHob returned " + describe_status(*last->status) +
               ": the copy stays in its pages, but no capsule HOB describes it";
      }
      if (!platform.copies().empty()) {
        return "the capsule is of kind " + kind_at(platform, platform.copies().back().destination) +
               ", not EFI_CAPSULE_GUID: it stays copied and published for later phases, but is not handed off";
      }
      return std::nullopt;
    case Service::GetHobList:
      if (auto base = platform.first_capsule_hob_base()) {
        uint32_t image = static_cast<uint32_t>(*base);
        return "the capsule HOB's image at " + hex32(image) + " is of kind " + kind_at(platform, image) +
               ", not EFI_CAPSULE_GUID: it is not handed off";
      }
      return std::nullopt;
    case Service::SetBootMode: {
      EFI_STATUS refusal = EFI_SUCCESS;
      for (const ServiceCall &call : platform.calls()) {
        if (call.service == Service::HandleCapsule && call.status) refusal = *call.status;
      }
      return "HandleCapsule refused the capsule with " + describe_status(refusal) + "; the boot goes on as " +
             boot_mode_text(BOOT_ASSUMING_NO_CONFIGURATION_CHANGES);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace capsule_tool

namespace capsule_tool {
namespace {

std::string call_line(const ServiceCall &call) {
  std::string line = std::string(capsule_sim::service_name(call.service)) + "(";
  for (size_t i = 0; i < call.arguments.size(); ++i) {
    line += (i ? ", " : "") + call.arguments[i].first + "=" + call.arguments[i].second;
  }
  line += ")";
  if (call.status) line += " -> " + describe_status(*call.status);
  for (const auto &[name, value] : call.outputs) line += ", " + name + "=" + value;
  return line;
}

std::string entry_line(const WalkEntry &entry, const ListWalk &walk, bool first_data) {
  std::ostringstream line;
  line << "  " << hex32(entry.address) << "  ";
  switch (entry.kind) {
    case EntryKind::End:
      line << "end";
      if (entry.length != 0) line << " (Length " << hex(entry.length) << " counts for nothing)";
      break;
    case EntryKind::Continuation:
      line << "continuation to " << hex32(static_cast<uint32_t>(entry.target));
      break;
    case EntryKind::Data:
      line << "data block of " << hex(entry.length) << " bytes at " << hex32(static_cast<uint32_t>(entry.target));
      if (first_data && walk.first_header) {
        line << ", capsule " << capsule_sim::guid_display(walk.first_header->guid) << " flags "
             << hex32(walk.first_header->flags);
      }
      break;
  }
  return line.str();
}

void walk_lines(std::ostringstream &out, const ListWalk &walk) {
  out << "Descriptor list at " << hex32(walk.start) << ", from \"CapsuleUpdateData\":\n";
  bool first_data = true;
  for (const WalkEntry &entry : walk.entries) {
    out << entry_line(entry, walk, first_data && entry.kind == EntryKind::Data) << "\n";
    first_data = first_data && entry.kind != EntryKind::Data;
  }
  if (walk.entries_seen > walk.entries.size()) {
    out << "  ... " << walk.entries_seen - walk.entries.size() << " more entries\n";
  }
  out << "  " << walk.data_blocks << " data block" << (walk.data_blocks == 1 ? "" : "s") << ", "
      << hex(walk.total_length) << " bytes in all";
  if (walk.fault) out << "; " << *walk.fault;
  out << "\n";
}

// The walk is shown only where the module read the list itself.
bool module_walked_list(const RunReport &report) {
  for (const ServiceCall &call : report.platform->calls()) {
    if (call.service == Service::GetVariable && call.status && !EFI_ERROR(*call.status)) return true;
  }
  return false;
}

std::optional<std::pair<uint64_t, uint64_t>> capsule_fields(const capsule_sim::Platform &platform,
                                                            const capsule_sim::CreatedHob &hob) {
  if (hob.type != EFI_HOB_TYPE_UEFI_CAPSULE || hob.length < sizeof(CAPSULE_VOLUME_HOB)) return std::nullopt;
  return platform.capsule_hob_fields(hob.address);
}

nlohmann::ordered_json hex_or_null(std::optional<uint64_t> value) {
  return value ? nlohmann::ordered_json(hex32(*value)) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string text_report(const RunReport &report) {
  const capsule_sim::Platform &platform = *report.platform;
  std::ostringstream out;
  out << "Capsule hand-off run: " << report.source << "\n";
  out << "Boot mode at entry: " << boot_mode_text(report.entry_boot_mode) << "\n\n";
  out << "Service calls:\n";
  size_t number = 0;
  for (const ServiceCall &call : platform.calls()) out << "  " << ++number << ". " << call_line(call) << "\n";
  if (platform.calls().empty()) out << "  none\n";
  out << "\n";
  if (report.walk && report.walk->start != 0 && module_walked_list(report)) {
    walk_lines(out, *report.walk);
    out << "\n";
  }
  out << "Status codes:";
  if (platform.status_codes().empty()) out << " none";
  out << "\n";
  for (const capsule_sim::StatusCodeReport &code : platform.status_codes()) {
    out << "  type " << hex32(code.type) << " value " << hex32(code.value) << " instance " << code.instance
        << " caller " << (code.caller ? capsule_sim::guid_display(*code.caller) : "NULL") << "\n";
  }
  out << "Left behind:";
  bool nothing = platform.allocations().empty() && platform.copies().empty() && platform.created_hobs().empty() &&
                 platform.handoffs().empty();
  if (nothing) out << " nothing";
  out << "\n";
  for (const capsule_sim::Allocation &a : platform.allocations()) {
    out << "  pages     " << a.pages << " of memory type " << a.memory_type
        << (a.memory_type == EfiRuntimeServicesData ? " (EfiRuntimeServicesData)" : "") << " at " << hex32(a.address)
        << "\n";
  }
  for (const capsule_sim::Copy &c : platform.copies()) {
    out << "  copy      " << hex(c.length) << " bytes from " << hex32(c.source) << " to " << hex32(c.destination)
        << "\n";
  }
  for (const capsule_sim::CreatedHob &hob : platform.created_hobs()) {
    out << "  HOB       type " << hex(hob.type) << " at " << hex32(hob.address);
    if (auto fields = capsule_fields(platform, hob)) {
      out << ": capsule HOB, BaseAddress " << hex32(fields->first) << ", Length " << hex(fields->second);
    }
    out << "\n";
  }
  for (const capsule_sim::Handoff &handoff : platform.handoffs()) {
    out << "  hand-off  HandleCapsule received " << hex32(handoff.capsule_base) << ", a capsule of kind "
        << kind_at(platform, handoff.capsule_base) << "\n";
  }
  out << "Boot mode after: " << boot_mode_text(platform.boot_mode()) << "\n";
  if (report.result.stack_bytes) {
    out << "Stack: " << *report.result.stack_bytes
        << " bytes at the deepest service call, below the entry's return address\n";
  }
  if (report.result.fault) {
    out << "Result: the run faulted at " << hex32(*report.result.fault) << " (guarded memory)\n";
  } else {
    out << "Result: " << describe_status(*report.result.status) << "\n";
  }
  if (auto why = explain(report)) out << "Why: " << *why << "\n";
  return out.str();
}

nlohmann::ordered_json json_report(const RunReport &report) {
  const capsule_sim::Platform &platform = *report.platform;
  nlohmann::ordered_json out;
  if (report.result.status) {
    out["status"] = hex32(*report.result.status);
    auto name = capsule_sim::status_name(*report.result.status);
    out["status_name"] = name ? nlohmann::ordered_json(std::string(*name)) : nlohmann::ordered_json(nullptr);
  } else {
    out["status"] = nullptr;
    out["status_name"] = nullptr;
  }
  out["boot_mode"] = platform.boot_mode();
  nlohmann::ordered_json calls = nlohmann::ordered_json::array();
  nlohmann::ordered_json details = nlohmann::ordered_json::array();
  for (const ServiceCall &call : platform.calls()) {
    calls.push_back(capsule_sim::service_name(call.service));
    nlohmann::ordered_json detail = {{"service", capsule_sim::service_name(call.service)}};
    nlohmann::ordered_json arguments = nlohmann::ordered_json::object();
    for (const auto &[name, value] : call.arguments) arguments[name] = value;
    nlohmann::ordered_json outputs = nlohmann::ordered_json::object();
    for (const auto &[name, value] : call.outputs) outputs[name] = value;
    detail["arguments"] = std::move(arguments);
    detail["outputs"] = std::move(outputs);
    detail["status"] = hex_or_null(call.status ? std::optional<uint64_t>(*call.status) : std::nullopt);
    details.push_back(detail);
  }
  nlohmann::ordered_json codes = nlohmann::ordered_json::array();
  for (const capsule_sim::StatusCodeReport &code : platform.status_codes()) {
    codes.push_back({{"type", hex32(code.type)},
                     {"value", hex32(code.value)},
                     {"instance", code.instance},
                     {"caller", code.caller ? nlohmann::ordered_json(capsule_sim::guid_text(*code.caller))
                                            : nlohmann::ordered_json(nullptr)}});
  }
  nlohmann::ordered_json allocations = nlohmann::ordered_json::array();
  for (const capsule_sim::Allocation &a : platform.allocations()) {
    allocations.push_back({{"memory_type", a.memory_type}, {"pages", a.pages}, {"address", hex32(a.address)}});
  }
  nlohmann::ordered_json copies = nlohmann::ordered_json::array();
  for (const capsule_sim::Copy &c : platform.copies()) {
    copies.push_back({{"destination", hex32(c.destination)}, {"source", hex32(c.source)}, {"length", c.length}});
  }
  nlohmann::ordered_json hobs = nlohmann::ordered_json::array();
  for (const capsule_sim::CreatedHob &hob : platform.created_hobs()) {
    auto fields = capsule_fields(platform, hob);
    hobs.push_back(
        {{"type", hob.type},
         {"length", hob.length},
         {"base_address", hex_or_null(fields ? std::optional(fields->first) : std::nullopt)},
         {"capsule_length", fields ? nlohmann::ordered_json(fields->second) : nlohmann::ordered_json(nullptr)}});
  }
  out["calls"] = std::move(calls);
  out["call_details"] = std::move(details);
  out["status_codes"] = std::move(codes);
  out["allocations"] = std::move(allocations);
  out["copies"] = std::move(copies);
  out["hobs_created"] = std::move(hobs);
  out["handed_off"] = hex_or_null(
      platform.handoffs().empty() ? std::nullopt : std::optional<uint64_t>(platform.handoffs()[0].capsule_base));
  out["fault"] = hex_or_null(report.result.fault);
  if (report.result.stack_bytes) out["stack_bytes"] = *report.result.stack_bytes;
  if (report.walk && report.walk->start != 0 && module_walked_list(report)) {
    const ListWalk &walk = *report.walk;
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const WalkEntry &entry : walk.entries) {
      const char *kind = entry.kind == EntryKind::Data           ? "data"
                         : entry.kind == EntryKind::Continuation ? "continuation"
                                                                 : "end";
      entries.push_back({{"address", hex32(entry.address)},
                         {"kind", kind},
                         {"length", hex(entry.length)},
                         {"union", hex32(entry.target)}});
    }
    out["walk"] = {{"start", hex32(walk.start)},
                   {"entries", entries},
                   {"entries_seen", walk.entries_seen},
                   {"data_blocks", walk.data_blocks},
                   {"fault", walk.fault ? nlohmann::ordered_json(*walk.fault) : nlohmann::ordered_json(nullptr)}};
  } else {
    out["walk"] = nullptr;
  }
  auto why = explain(report);
  out["reason"] = why ? nlohmann::ordered_json(*why) : nlohmann::ordered_json(nullptr);
  return out;
}

}  // namespace capsule_tool
