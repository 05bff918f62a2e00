// The model's reading of a boot and of a run's records. The reason for an outcome is read
// from the end of the call sequence, where the module stopped, and from the boot model.
#include "model/run_model.h"

#include <cstring>

#include "records/capsule.h"
#include "records/hob.h"
#include "report/names.h"
#include "scenario/application_names.h"

namespace capsule_tool {
namespace {

using capsule_tool::describe_status;
using capsule_sim::hex;
using capsule_sim::hex32;
using capsule_sim::RunTrace;
using capsule_sim::Service;
using capsule_sim::ServiceCall;

const capsule_sim::CallValue *find_value(const std::vector<capsule_sim::CallValue> &values, capsule_sim::Field field) {
  for (const capsule_sim::CallValue &value : values) {
    if (value.field == field) return &value;
  }
  return nullptr;
}

bool locates(const ServiceCall &call, const EFI_GUID &guid) {
  const capsule_sim::CallValue *value = find_value(call.arguments, capsule_sim::Field::Guid);
  return value != nullptr && value->kind == capsule_sim::CallValue::Kind::Guid &&
         capsule_sim::guids_equal(value->guid, guid);
}

std::string explain_variable_read(const ServiceCall &call) {
  EFI_STATUS status = *call.status;
  if (status == EFI_NOT_FOUND) return "there is no \"CapsuleUpdateData\" variable, and no capsule HOB";
  if (status == EFI_BUFFER_TOO_SMALL) {
    const capsule_sim::CallValue *size = find_value(call.outputs, capsule_sim::Field::DataSize);
    return "the \"CapsuleUpdateData\" value is " + (size ? hex(size->number) : std::string("?")) +
           " bytes; it must be at most 8";
  }
  return "reading \"CapsuleUpdateData\" failed with " + describe_status(status);
}

std::optional<std::string> explain_list(const BootModel &boot) {
  if (!boot.variable) return std::nullopt;
  if (Low32Bits(*boot.variable) == 0) {
    return std::string("the \"CapsuleUpdateData\" value names no list: its low 32 bits are zero");
  }
  if (!boot.walk) return std::nullopt;
  if (boot.walk->fault) return "the descriptor list is rejected: " + *boot.walk->fault;
  return why_not_taken_up(*boot.walk);
}

std::optional<std::string> explain_capsule_hob(const BootModel &boot) {
  if (!boot.capsule_hob) return std::nullopt;
  uint32_t image = Low32Bits(boot.capsule_hob->base);
  return "the capsule HOB's image at " + hex32(image) + " is of kind " + kind_text(boot.capsule_hob_kind) +
         ", not EFI_CAPSULE_GUID: it is not handed off";
}

// A copy from memory the platform keeps for itself, which the guard let the module read: said
// first, since what was copied is then the platform's and not a capsule.
std::string copied_from_own_memory(const BootModel &boot, const RunTrace &record) {
  if (record.copies.empty()) return "";
  uint64_t source = record.copies.back().source;
  std::string where = unplaced_text(source, boot.own_memory);
  if (where == unplaced_text(source, {})) return "";
  return "the module copied its data block from " + hex32(source) + ", " + where + "; ";
}

std::optional<std::string> explain_hob_created(const BootModel &boot, const RunTrace &record,
                                               const ServiceCall &last) {
  if (last.status && EFI_ERROR(*last.status)) {
    return "CreateHob returned " + describe_status(*last.status) +
           ": the copy stays in its pages, but no capsule HOB describes it";
  }
  if (record.copied_kinds.empty()) return std::nullopt;
  return copied_from_own_memory(boot, record) + "the capsule is of kind " + kind_text(record.copied_kinds.back()) +
         ", not EFI_CAPSULE_GUID: it stays copied and published for later phases, but is not handed off";
}

std::string explain_refusal(const RunTrace &record) {
  EFI_STATUS refusal = EFI_SUCCESS;
  for (const ServiceCall &call : record.calls) {
    if (call.ppi == capsule_tool::handle_capsule_function() && call.status) refusal = *call.status;
  }
  return "HandleCapsule refused the capsule with " + describe_status(refusal) + "; the boot goes on as " +
         boot_mode_text(BOOT_ASSUMING_NO_CONFIGURATION_CHANGES);
}

}  // namespace

std::optional<uint64_t> update_variable_value(const std::optional<std::vector<uint8_t>> &variable) {
  if (!variable || variable->size() > sizeof(uint64_t)) return std::nullopt;
  uint64_t value = 0;
  for (size_t i = variable->size(); i-- > 0;) value = value << 8 | (*variable)[i];
  return value;
}

std::optional<CapsuleHob> first_capsule_hob(const capsule_sim::PhysicalMemory &memory, uint32_t hob_list) {
  uint64_t hob = hob_list;
  for (;;) {
    uint16_t type = memory.read16(hob);
    uint16_t length = memory.read16(hob + offsetof(EFI_HOB_GENERIC_HEADER, HobLength));
    if (type == EFI_HOB_TYPE_END_OF_HOB_LIST || length < sizeof(EFI_HOB_GENERIC_HEADER)) return std::nullopt;
    if (type == EFI_HOB_TYPE_UEFI_CAPSULE) {
      return CapsuleHob{static_cast<uint32_t>(hob), memory.read64(hob + offsetof(CAPSULE_VOLUME_HOB, BaseAddress)),
                        memory.read64(hob + offsetof(CAPSULE_VOLUME_HOB, Length))};
    }
    hob += length;
  }
}

BootModel model_boot(capsule_sim::PhysicalMemory &memory, const std::optional<std::vector<uint8_t>> &variable,
                     uint32_t hob_list, bool open_what_is_read, std::vector<OwnMemory> own) {
  BootModel boot;
  boot.own_memory = std::move(own);
  boot.capsule_hob = first_capsule_hob(memory, hob_list);
  if (boot.capsule_hob) {
    uint32_t image = Low32Bits(boot.capsule_hob->base);
    if (LiesBelow4GB(image, sizeof(capsule_sim::GuidBytes)) &&
        memory.is_accessible(image, sizeof(capsule_sim::GuidBytes))) {
      capsule_sim::GuidBytes bytes;
      std::memcpy(bytes.data(), memory.pointer(image), bytes.size());
      boot.capsule_hob_kind = bytes;
    }
  }
  boot.variable = update_variable_value(variable);
  if (boot.variable && Low32Bits(*boot.variable) != 0) {
    boot.walk = walk_list(memory, Low32Bits(*boot.variable), open_what_is_read, boot.own_memory);
  }
  return boot;
}

std::string boot_mode_text(EFI_BOOT_MODE mode) {
  auto name = capsule_tool::boot_mode_name(mode);
  return name ? hex(mode) + " (" + std::string(*name) + ")" : hex(mode);
}

std::string kind_text(const std::optional<capsule_sim::GuidBytes> &bytes) {
  if (!bytes) return "unreadable memory";
  EFI_GUID guid;
  std::memcpy(&guid, bytes->data(), sizeof guid);
  return capsule_tool::guid_display(guid);
}

std::optional<capsule_sim::FaultAccess> fault_access(const capsule_sim::RunResult &result) {
  if (result.fault_exception && result.fault_exception->access) return result.fault_exception->access;
  if (result.fault && result.fault_instruction && *result.fault_instruction == *result.fault) {
    return capsule_sim::FaultAccess::Fetch;
  }
  return std::nullopt;
}

std::optional<std::string> explain(const BootModel &boot, const RunTrace &record,
                                   const capsule_sim::RunResult &result) {
  if (result.fault) {
    uint64_t fault = *result.fault;
    // The verb is the access's where the run tells it; else a read, which is all the module
    // itself does where nothing was placed.
    std::optional<capsule_sim::FaultAccess> access = fault_access(result);
    std::string verb = access == capsule_sim::FaultAccess::Write   ? "the module wrote "
                       : access == capsule_sim::FaultAccess::Fetch ? "the module ran code at "
                                                                   : "the module read ";
    return LiesBelow4GB(fault, 1) ? verb + hex32(fault) + ", " + unplaced_text(fault, boot.own_memory)
                                  : verb + "past 4 GiB, at " + hex32(fault);
  }
  if (result.fault_exception) {
    const capsule_sim::FaultException &exception = *result.fault_exception;
    return "the processor raised " + capsule_tool::exception_name(exception.vector) + ", error code " +
           hex32(exception.error_code) + ", at the module's instruction: a PEIM may not do what it tried at ring 3";
  }
  if (!EFI_ERROR(*result.status) || record.calls.empty()) return std::nullopt;
  const ServiceCall &last = record.calls.back();
  // Could the last call be of a PPI's function (the hand-off's)? Then no service explains the status.
  if (last.ppi) return std::nullopt;
  switch (last.service) {
    case Service::LocatePpi:
      if (locates(last, EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID)) {
        std::string why = "the read-only variable PPI is not available: LocatePpi returned " + describe_status(*last.status);
        // Only an absent PPI is the newer one's case: another status is the Foundation's own answer.
        if (!boot.newer_variable_ppi || *last.status != EFI_NOT_FOUND) return why;
        return why + "; the platform installs only EFI_PEI_READ_ONLY_VARIABLE2_PPI, which the module does not "
                     "locate: dispatch the variable shim (VariableShimPei) before it";
      }
      return "PEI_CAPSULE_HANDOFF_PPI is not available: LocatePpi returned " + describe_status(*last.status) +
             "; the boot mode stays " + boot_mode_text(record.boot_mode);
    case Service::GetVariable:
      if (last.status && EFI_ERROR(*last.status)) return explain_variable_read(last);
      return explain_list(boot);
    case Service::ReportStatusCode:
      return explain_list(boot);
    case Service::AllocatePages: {
      const capsule_sim::CallValue *pages = find_value(last.arguments, capsule_sim::Field::Pages);
      return "AllocatePages for " + (pages ? hex(pages->number) : std::string("?")) + " pages returned " +
             describe_status(*last.status) + ", not EFI_SUCCESS";
    }
    case Service::CreateHob:
      return explain_hob_created(boot, record, last);
    case Service::GetHobList:
      return explain_capsule_hob(boot);
    case Service::SetBootMode:
      return explain_refusal(record);
    default:
      return std::nullopt;
  }
}

}  // namespace capsule_tool
