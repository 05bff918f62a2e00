// The names of what a run records, as the reports write them and the scenario files and
// options read them: statuses, GUIDs, services, fields and boot modes, each in one table.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "records/boot_mode.h"
#include "records/guid.h"
#include "records/status.h"
#include "sim/guid_and_hex.h"
#include "sim/run_trace.h"

namespace capsule_tool {

std::string_view service_name(capsule_sim::Service service);
std::optional<capsule_sim::Service> service_from_name(std::string_view name);
std::string_view field_name(capsule_sim::Field field);
std::optional<std::string_view> boot_mode_name(EFI_BOOT_MODE mode);
std::optional<EFI_BOOT_MODE> boot_mode_from_name(std::string_view name);

std::optional<std::string_view> status_name(EFI_STATUS status);
std::optional<EFI_STATUS> status_from_name(std::string_view name);
// "EFI_NOT_FOUND (0x8000000E)", or just the hex value for a status without a name.
std::string describe_status(EFI_STATUS status);

// An exception by its mnemonic and words, "#GP (general protection)"; "vector 0x20" for one
// past the processor's own.
std::string exception_name(uint32_t vector);
// "a read", "a write", "an instruction fetch".
std::string_view access_name(capsule_sim::FaultAccess access);
// A bound by its name in a JSON report, "call_nesting", and in words with its value, the same
// on every machine: "calls into the PEIM nested 32 deep, the most the Foundation allows".
std::string_view bound_name(capsule_sim::Bound bound);
std::string bound_words(const capsule_sim::BoundReached &reached);

// A GUID's text form (capsule_sim::guid_text), with or without braces.
std::optional<EFI_GUID> guid_from_text(std::string_view text);
// The name of a standard GUID the Foundation and the flash readers use, or the text form
// (the tools add the application's own: scenario/application_names).
std::string standard_guid_display(const EFI_GUID &guid);

}  // namespace capsule_tool
