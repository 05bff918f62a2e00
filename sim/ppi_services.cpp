// The PPI services of the table, and the two PPIs the platform itself provides: the
// read-only variable PPI over the given variables and the flash store, and the hand-off PPI.
#include <cstring>

#include "sim/names.h"
#include "sim/platform.h"

namespace capsule_sim {
namespace {

// Each GUID of a descriptor list, up to the one that ends it, as far as it can be read.
void note_list_guids(std::vector<CallValue> &arguments, const EFI_PEI_PPI_DESCRIPTOR *list) {
  // The services note the GUIDs before the database has checked the list, so a null list and a
  // list without an end flag must both be survived here. After 16 entries the noting stops: a list
  // of 20 PPIs is still installed whole, but only its first 16 GUIDs are recorded.
  for (size_t i = 0; list != nullptr && i < 16; ++i) {
    if (list[i].Guid != nullptr) arguments.push_back(CallValue::of_guid(Field::Guid, *list[i].Guid));
    if ((list[i].Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) break;
  }
}

}  // namespace

// The call is recorded before any work, so a notification callback that the install fires runs
// after its cause has been noted.
EFI_STATUS Platform::install_ppi(const EFI_PEI_PPI_DESCRIPTOR *list) {
  std::vector<CallValue> arguments = {pointer_value(Field::PpiList, list)};
  note_list_guids(arguments, list);
  size_t call = record(Service::InstallPpi, std::move(arguments));
  // An injected error returns here with the database untouched: nothing is installed and no
  // notification fires.
  if (auto failure = injected(Service::InstallPpi)) return finish(call, *failure);
  EFI_STATUS status = ppis_.install(list);
  // An error from the database wins over an injected warning, which is asked for only once the
  // list is installed.
  return finish(call, EFI_ERROR(status) ? status : success_or_warning(Service::InstallPpi));
}

// The old descriptor is found by its address, not its GUID. The new one takes its place in the
// order, and notifications on the new one's GUID fire again.
EFI_STATUS Platform::reinstall_ppi(const EFI_PEI_PPI_DESCRIPTOR *old_ppi, const EFI_PEI_PPI_DESCRIPTOR *new_ppi) {
  size_t call =
      record(Service::ReInstallPpi, {pointer_value(Field::OldPpi, old_ppi), pointer_value(Field::NewPpi, new_ppi)});
  if (auto failure = injected(Service::ReInstallPpi)) return finish(call, *failure);
  EFI_STATUS status = ppis_.reinstall(old_ppi, new_ppi);
  return finish(call, EFI_ERROR(status) ? status : success_or_warning(Service::ReInstallPpi));
}

EFI_STATUS Platform::notify_ppi(const EFI_PEI_NOTIFY_DESCRIPTOR *list) {
  std::vector<CallValue> arguments = {pointer_value(Field::NotifyList, list)};
  // Only the first entry's GUID is noted here, whatever the length of the list.
  if (list != nullptr && list->Guid != nullptr) arguments.push_back(CallValue::of_guid(Field::Guid, *list->Guid));
  size_t call = record(Service::NotifyPpi, std::move(arguments));
  if (auto failure = injected(Service::NotifyPpi)) return finish(call, *failure);
  // The status is settled before any callback runs, so the record reads in call order.
  finish(call, EFI_SUCCESS);
  EFI_STATUS status = ppis_.notify(list);
  // The call is finished again with the status the caller gets, because the list can still be
  // refused, or a warning be due, after the success settled above.
  return finish(call, EFI_ERROR(status) ? status : success_or_warning(Service::NotifyPpi));
}

// Instances count from 0 among the descriptors of one GUID, in database order: with two installed,
// instance 1 gives the second and instance 2 gives EFI_NOT_FOUND.
EFI_STATUS Platform::locate_ppi(const EFI_GUID *guid, UINTN instance, EFI_PEI_PPI_DESCRIPTOR **descriptor, VOID **ppi) {
  size_t call =
      record(Service::LocatePpi, {guid_value(Field::Guid, guid), CallValue::count(Field::Instance, instance)});
  if (auto failure = injected(Service::LocatePpi)) return finish(call, *failure);
  if (guid == nullptr || ppi == nullptr) return finish(call, EFI_INVALID_PARAMETER);
  const EFI_PEI_PPI_DESCRIPTOR *found = nullptr;
  EFI_STATUS status = ppis_.locate(*guid, instance, &found, ppi);
  if (EFI_ERROR(status)) return finish(call, status);
  // The database holds descriptors as const, while the service's signature hands out a plain
  // pointer. A caller that wants only the interface may pass null for the descriptor.
  if (descriptor != nullptr) *descriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR *>(found);
  return finish(call, success_or_warning(Service::LocatePpi));
}

EFI_STATUS Platform::get_variable(const CHAR16 *name, const EFI_GUID *vendor, UINT32 *attributes, UINTN *size,
                                  VOID *data) {
  size_t call =
      record(Service::GetVariable,
             {name == nullptr ? CallValue::null(Field::VariableName)
                              : CallValue::of_name(Field::VariableName, std::u16string(name)),
              guid_value(Field::VendorGuid, vendor),
              size == nullptr ? CallValue::null(Field::DataSize) : CallValue::of_number(Field::DataSize, *size)});
  if (auto failure = injected(Service::GetVariable)) return finish(call, *failure);
  if (name == nullptr || vendor == nullptr || size == nullptr) return finish(call, EFI_INVALID_PARAMETER);
  std::optional<Variable> variable = find_variable(name, *vendor);
  if (!variable) return finish(call, EFI_NOT_FOUND);
  // With a 10-byte value and *size of 4, *size becomes 10 and neither data nor attributes is
  // touched.
  if (variable->value.size() > *size) {
    *size = variable->value.size();
    output(call, CallValue::of_number(Field::DataSize, *size));
    return finish(call, EFI_BUFFER_TOO_SMALL);
  }
  // This check follows the size check so that a caller may ask for the size with null data and
  // *size of 0. Null data passes only for an empty value, which needs no copy.
  if (data == nullptr && !variable->value.empty()) return finish(call, EFI_INVALID_PARAMETER);
  if (!variable->value.empty()) std::memcpy(data, variable->value.data(), variable->value.size());
  *size = variable->value.size();
  if (attributes != nullptr) *attributes = variable->attributes;
  output(call, CallValue::of_number(Field::DataSize, *size));
  return finish(call, success_or_warning(Service::GetVariable));
}

EFI_STATUS Platform::handle_capsule(UINT32 capsule_base) {
  size_t call = record(Service::HandleCapsule, {CallValue::address(Field::CapsuleBase, capsule_base)});
  FOUNDATION_BYTES_AT_RECORD handoff = {capsule_base, 0, {}};
  // The base is whatever the PEIM passed, so it is tested before it is read. An unreadable base is
  // still recorded, with Readable 0 and zero bytes.
  if (memory_.is_accessible(capsule_base, sizeof handoff.Bytes)) {
    handoff.Readable = 1;
    std::memcpy(handoff.Bytes, memory_.pointer(capsule_base), sizeof handoff.Bytes);
  }
  stream_.record(FOUNDATION_RECORD_HANDOFF, handoff);
  return finish(call, handoff_answer_);
}

}  // namespace capsule_sim
