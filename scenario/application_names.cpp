// The application's GUIDs by name, in one table.
#include "scenario/application_names.h"

#include <string_view>
#include <utility>

#include "records/guid.h"
#include "report/names.h"

namespace capsule_tool {
namespace {

constexpr std::pair<std::string_view, const EFI_GUID *> kApplicationGuidNames[] = {
    {"EFI_CAPSULE_GUID", &EFI_CAPSULE_GUID},
    {"EFI_CAPSULE_VENDOR_GUID", &EFI_CAPSULE_VENDOR_GUID},
    {"gPeiCapsuleHandoffPpiGuid", &gPeiCapsuleHandoffPpiGuid},
};

}  // namespace

std::string guid_display(const EFI_GUID &guid) {
  for (const auto &[name, known] : kApplicationGuidNames) {
    if (capsule_sim::guids_equal(guid, *known)) return std::string(name);
  }
  return standard_guid_display(guid);
}

}  // namespace capsule_tool
