// InstallPpi, ReInstallPpi, NotifyPpi and LocatePpi over one database. A notification
// registered for a PPI already installed fires at once; one registered before fires when
// the PPI is installed.
#include "sim/ppi_database.h"

#include <algorithm>
#include <cstring>

namespace capsule_sim {
namespace {

bool same_guid(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool is_ppi(const EFI_PEI_PPI_DESCRIPTOR &descriptor) {
  return (descriptor.Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) != 0 && descriptor.Guid != nullptr;
}

bool is_notification(const EFI_PEI_NOTIFY_DESCRIPTOR &descriptor) {
  return (descriptor.Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES) != 0 && descriptor.Guid != nullptr &&
         descriptor.Notify != nullptr;
}

bool last(UINTN flags) { return (flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0; }

// A list that never says where it ends is refused after this many entries.
constexpr size_t kMaxListLength = 256;

}  // namespace

EFI_STATUS PpiDatabase::install(const EFI_PEI_PPI_DESCRIPTOR *list) {
  if (list == nullptr) return EFI_INVALID_PARAMETER;
  // The whole list is checked before any of it is installed.
  size_t count = 0;
  for (const EFI_PEI_PPI_DESCRIPTOR *entry = list;; ++entry) {
    if (!is_ppi(*entry) || ++count > kMaxListLength) return EFI_INVALID_PARAMETER;
    if (last(entry->Flags)) break;
  }
  for (size_t i = 0; i < count; ++i) {
    ppis_.push_back(&list[i]);
    notify_installed(&list[i]);
  }
  return EFI_SUCCESS;
}

EFI_STATUS PpiDatabase::reinstall(const EFI_PEI_PPI_DESCRIPTOR *old_ppi, const EFI_PEI_PPI_DESCRIPTOR *new_ppi) {
  if (old_ppi == nullptr || new_ppi == nullptr || !is_ppi(*new_ppi)) return EFI_INVALID_PARAMETER;
  auto found = std::find(ppis_.begin(), ppis_.end(), old_ppi);
  if (found == ppis_.end()) return EFI_NOT_FOUND;
  *found = new_ppi;
  notify_installed(new_ppi);
  return EFI_SUCCESS;
}

EFI_STATUS PpiDatabase::notify(const EFI_PEI_NOTIFY_DESCRIPTOR *list) {
  if (list == nullptr) return EFI_INVALID_PARAMETER;
  size_t count = 0;
  for (const EFI_PEI_NOTIFY_DESCRIPTOR *entry = list;; ++entry) {
    if (!is_notification(*entry) || ++count > kMaxListLength) return EFI_INVALID_PARAMETER;
    if (last(entry->Flags)) break;
  }
  for (size_t i = 0; i < count; ++i) {
    notifications_.push_back(&list[i]);
    // A copy of the list: a callback may install PPIs of its own.
    std::vector<const EFI_PEI_PPI_DESCRIPTOR *> installed = ppis_;
    for (const EFI_PEI_PPI_DESCRIPTOR *ppi : installed) {
      if (same_guid(*ppi->Guid, *list[i].Guid)) notifier_(context_, &list[i], ppi->Ppi);
    }
  }
  return EFI_SUCCESS;
}

void PpiDatabase::notify_installed(const EFI_PEI_PPI_DESCRIPTOR *descriptor) {
  std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR *> registered = notifications_;
  for (const EFI_PEI_NOTIFY_DESCRIPTOR *notify : registered) {
    if (same_guid(*notify->Guid, *descriptor->Guid)) notifier_(context_, notify, descriptor->Ppi);
  }
}

EFI_STATUS PpiDatabase::locate(const EFI_GUID &guid, UINTN instance, const EFI_PEI_PPI_DESCRIPTOR **descriptor,
                               VOID **ppi) const {
  UINTN seen = 0;
  for (const EFI_PEI_PPI_DESCRIPTOR *installed : ppis_) {
    if (!same_guid(*installed->Guid, guid) || seen++ != instance) continue;
    *ppi = installed->Ppi;
    if (descriptor != nullptr) *descriptor = installed;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

bool PpiDatabase::installed(const EFI_GUID &guid) const {
  return std::any_of(ppis_.begin(), ppis_.end(),
                     [&](const EFI_PEI_PPI_DESCRIPTOR *ppi) { return same_guid(*ppi->Guid, guid); });
}

void PpiDatabase::remove(const EFI_GUID &guid) {
  std::erase_if(ppis_, [&](const EFI_PEI_PPI_DESCRIPTOR *ppi) { return same_guid(*ppi->Guid, guid); });
}

}  // namespace capsule_sim
