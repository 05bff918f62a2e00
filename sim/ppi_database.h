// The Foundation's PPI database: the descriptors PEIMs installed, in the order they were
// installed, and the notifications registered on them.
#pragma once

#include <vector>

#include "pei/foundation_services.h"

namespace capsule_sim {

class PpiDatabase {
 public:
  // Called for every notification whose GUID a PPI was installed under.
  using Notifier = void (*)(void *context, const EFI_PEI_NOTIFY_DESCRIPTOR *notify, VOID *ppi);
  PpiDatabase(Notifier notifier, void *context) : notifier_(notifier), context_(context) {}

  // A list of descriptors up to the one flagged TERMINATE_LIST, as InstallPpi takes it.
  // The descriptors themselves stay the caller's, as the PI standard has it.
  EFI_STATUS install(const EFI_PEI_PPI_DESCRIPTOR *list);
  EFI_STATUS reinstall(const EFI_PEI_PPI_DESCRIPTOR *old_ppi, const EFI_PEI_PPI_DESCRIPTOR *new_ppi);
  EFI_STATUS notify(const EFI_PEI_NOTIFY_DESCRIPTOR *list);
  EFI_STATUS locate(const EFI_GUID &guid, UINTN instance, const EFI_PEI_PPI_DESCRIPTOR **descriptor, VOID **ppi) const;
  bool installed(const EFI_GUID &guid) const;
  // The platform's own setting up: every descriptor of that GUID leaves the database.
  void remove(const EFI_GUID &guid);

 private:
  void notify_installed(const EFI_PEI_PPI_DESCRIPTOR *descriptor);

  Notifier notifier_;
  void *context_;
  std::vector<const EFI_PEI_PPI_DESCRIPTOR *> ppis_;
  std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR *> notifications_;
};

}  // namespace capsule_sim
