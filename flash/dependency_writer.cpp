// The expression as its opcodes lie in a PEI dependency section's data.
#include "flash/dependency_writer.h"

#include "records/dependency.h"

namespace flash {

using namespace layout;

bytes pei_dependency_push(const EFI_GUID &ppi) {
  bytes out(1 + sizeof(EFI_GUID) + 1);
  out[0] = EFI_DEP_PUSH;
  put_guid(out, 1, ppi);
  out[1 + sizeof(EFI_GUID)] = EFI_DEP_END;
  return out;
}

}  // namespace flash
