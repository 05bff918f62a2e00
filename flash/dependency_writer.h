// Writing a PEI dependency expression, on the host: the one the module's file carries.
#pragma once

#include "flash/byte_layout.h"

namespace flash {

bytes pei_dependency_push(const EFI_GUID &ppi);  // PUSH ppi, END

}  // namespace flash
