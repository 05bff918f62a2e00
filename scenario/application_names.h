// The names the tools show for the application's own GUIDs (its capsules, its status-code
// caller, its hand-off PPI) and for the functions of the PPIs its stand-ins install, ahead of
// the standard names report/names knows, which stay generic.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "records/guid.h"
#include "sim/run_trace.h"

namespace capsule_tool {

// The name of one of the application's GUIDs or of a standard one, or the text form.
std::string guid_display(const EFI_GUID &guid);

// PEI_CAPSULE_HANDOFF_PPI's HandleCapsule, as the stand-in's calls are recorded.
capsule_sim::PpiFunction handle_capsule_function();
// Whether the name is that of a function of the application's PPIs.
bool names_application_function(std::string_view name);

// What a call called, "GetVariable" or "HandleCapsule", and the name of one of its arguments:
// a service's by the field it records, a PPI's function's by its place. A function the
// application does not name is told by its PPI and place ("<GUID> function 2", "Argument0").
std::string call_name(const capsule_sim::ServiceCall &call);
std::string argument_name(const capsule_sim::ServiceCall &call, size_t index);

}  // namespace capsule_tool
