// Names and text forms of what a run records: statuses, GUIDs, services, fields and boot
// modes, each in one table.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "records/boot_mode.h"
#include "records/guid.h"
#include "records/status.h"
#include "sim/run_record.h"

namespace capsule_sim {

std::string_view service_name(Service service);
std::optional<Service> service_from_name(std::string_view name);
std::string_view field_name(Field field);
std::optional<std::string_view> boot_mode_name(EFI_BOOT_MODE mode);
std::optional<EFI_BOOT_MODE> boot_mode_from_name(std::string_view name);

std::optional<std::string_view> status_name(EFI_STATUS status);
std::optional<EFI_STATUS> status_from_name(std::string_view name);
// "EFI_NOT_FOUND (0x8000000E)", or just the hex value for a status without a name.
std::string describe_status(EFI_STATUS status);
std::string hex32(uint64_t value);  // "0x0000200C"
std::string hex(uint64_t value);    // "0x200C"

// Text form {Data1-Data2-Data3-Data4[0..1]-Data4[2..7]}, upper case, without braces.
std::string guid_text(const EFI_GUID &guid);
std::optional<EFI_GUID> guid_from_text(std::string_view text);
// The name of a standard GUID the Foundation and the flash readers use, or the text form
// (the tools add the application's own: tools/application_names).
std::string guid_display(const EFI_GUID &guid);
bool guids_equal(const EFI_GUID &a, const EFI_GUID &b);

}  // namespace capsule_sim
