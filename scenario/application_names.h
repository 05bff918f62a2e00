// The names the tools show for the application's own GUIDs (its capsules, its status-code
// caller, its hand-off PPI), ahead of the standard GUIDs report/names knows, which stay generic.
#pragma once

#include <string>

#include "records/guid.h"

namespace capsule_tool {

// The name of one of the application's GUIDs or of a standard one, or the text form.
std::string guid_display(const EFI_GUID &guid);

}  // namespace capsule_tool
