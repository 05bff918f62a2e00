// The application's GUIDs and the functions of its PPIs by name, each in one table.
#include "scenario/application_names.h"

#include <array>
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

// A function of one of the application's PPIs: its place in the PPI's structure, its name
// and its arguments' after the services pointer, as the PPI's header names them.
struct ApplicationFunction {
  const EFI_GUID *ppi;
  uint8_t function;
  std::string_view name;
  std::array<std::string_view, 2> arguments;
};

constexpr ApplicationFunction kApplicationFunctions[] = {
    {&gPeiCapsuleHandoffPpiGuid, 0, "HandleCapsule", {"CapsuleBase"}},
};

const ApplicationFunction *application_function(const capsule_sim::PpiFunction &called) {
  for (const ApplicationFunction &known : kApplicationFunctions) {
    if (called == capsule_sim::PpiFunction{*known.ppi, known.function}) return &known;
  }
  return nullptr;
}

}  // namespace

std::string guid_display(const EFI_GUID &guid) {
  for (const auto &[name, known] : kApplicationGuidNames) {
    if (capsule_sim::guids_equal(guid, *known)) return std::string(name);
  }
  return standard_guid_display(guid);
}

capsule_sim::PpiFunction handle_capsule_function() { return {gPeiCapsuleHandoffPpiGuid, 0}; }

bool names_application_function(std::string_view name) {
  for (const ApplicationFunction &known : kApplicationFunctions) {
    if (known.name == name) return true;
  }
  return false;
}

std::string call_name(const capsule_sim::ServiceCall &call) {
  if (!call.ppi) return std::string(service_name(call.service));
  if (const ApplicationFunction *known = application_function(*call.ppi)) return std::string(known->name);
  return guid_display(call.ppi->guid) + " function " + std::to_string(call.ppi->function);
}

std::string argument_name(const capsule_sim::ServiceCall &call, size_t index) {
  if (!call.ppi) return std::string(field_name(call.arguments.at(index).field));
  const ApplicationFunction *known = application_function(*call.ppi);
  if (known && index < known->arguments.size() && !known->arguments[index].empty()) {
    return std::string(known->arguments[index]);
  }
  return "Argument" + std::to_string(index);
}

}  // namespace capsule_tool
