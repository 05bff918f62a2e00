// The HOB list as a PEI Foundation keeps it: the PHIT HOB's end-of-list and free-memory
// fields follow every HOB appended and every page handed out.
#include "sim/hob_list.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "records/hob.h"

namespace capsule_sim {
namespace {

// Lays out a HOB list in simulated memory as one PHIT HOB, the HOBs appended behind it and a
// closing end HOB. The constructor writes the first and last of these. append then overwrites the
// end HOB with a new HOB and has write_end_hob put the end back behind it, so end_hob_ marks both
// the end of the list and the next free place. insert and add_memory_allocation go through append
// and then fill in the body of the new HOB.
template <typename Record>
std::span<const uint8_t> bytes_of(const Record &record) {
  return std::span(reinterpret_cast<const uint8_t *>(&record), sizeof record);
}

}  // namespace

HobList::HobList(PhysicalMemory &memory, uint32_t address, uint32_t size, uint64_t memory_bottom, uint64_t memory_top)
    : memory_(memory), address_(address), size_(size), end_hob_(address + sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) {
  memory_.make_accessible(address, size);
  EFI_HOB_HANDOFF_INFO_TABLE phit = {};
  // The end-of-list and free-memory-bottom fields are still zero in this copy. It must be written
  // before write_end_hob fills them in, or it would wipe them out.
  phit.Header = {EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE), 0};
  phit.Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  phit.EfiMemoryTop = memory_top;
  phit.EfiMemoryBottom = memory_bottom;
  phit.EfiFreeMemoryTop = memory_top;
  memory_.write(address, bytes_of(phit));
  write_end_hob();
}

// Must run after each change of end_hob_. For a new list at 0x1000 the PHIT takes 0x38 bytes, so
// the end HOB lies at 0x1038 and free memory starts at 0x1040.
void HobList::write_end_hob() {
  EFI_HOB_GENERIC_HEADER end = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  memory_.write(end_hob_, bytes_of(end));
  memory_.write64(address_ + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList), end_hob_);
  memory_.write64(address_ + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryBottom),
                  end_hob_ + sizeof(EFI_HOB_GENERIC_HEADER));
}

bool HobList::fits(uint32_t placed_length) const {
  uint64_t used = end_hob_ - address_;
  // Widened to 64 bits so that a placed_length near 4 GiB cannot wrap. With size_ 0x100 and only
  // the 0x38-byte PHIT used, up to 0xC0 bytes fit, leaving 8 for the end HOB.
  uint64_t wanted = static_cast<uint64_t>(placed_length) + sizeof(EFI_HOB_GENERIC_HEADER);
  return !(wanted > size_ || used > size_ - wanted);
}

uint32_t HobList::append(uint16_t type, uint16_t hob_length, uint32_t placed_length) {
  if (!fits(placed_length)) return 0;
  uint32_t hob = end_hob_;
  // placed_length must cover at least the type and length fields copied in below.
  std::vector<uint8_t> bytes(placed_length, 0);
  std::memcpy(bytes.data(), &type, sizeof type);
  std::memcpy(bytes.data() + offsetof(EFI_HOB_GENERIC_HEADER, HobLength), &hob_length, sizeof hob_length);
  memory_.write(hob, bytes);
  end_hob_ = hob + placed_length;
  write_end_hob();
  return hob;
}

void HobList::insert(const HobEntry &hob) {
  uint32_t address;
  if (hob.type == EFI_HOB_TYPE_UEFI_CAPSULE) {
    address = append(hob.type, sizeof(CAPSULE_VOLUME_HOB), sizeof(CAPSULE_VOLUME_HOB));
    if (address != 0) {
      memory_.write64(address + offsetof(CAPSULE_VOLUME_HOB, BaseAddress), hob.base);
      memory_.write64(address + offsetof(CAPSULE_VOLUME_HOB, Length), hob.length);
    }
  } else {
    // Checked before the narrowing, which would turn 0x10000 into 0.
    if (hob.length > 0xFFFF) throw std::out_of_range("a HOB is at most 0xFFFF bytes long");
    auto length = static_cast<uint16_t>(hob.length);
    // A length shorter than a header is still written as given, but the HOB takes up a whole
    // header: length 3 occupies 8 bytes.
    address = append(hob.type, length, std::max<uint32_t>(length, sizeof(EFI_HOB_GENERIC_HEADER)));
  }
  if (address == 0) throw std::length_error("the HOB list is full");
}

uint32_t HobList::add_memory_allocation(uint64_t base, uint64_t length, EFI_MEMORY_TYPE type) {
  uint32_t hob =
      append(EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof(EFI_HOB_MEMORY_ALLOCATION), sizeof(EFI_HOB_MEMORY_ALLOCATION));
  if (hob == 0) return 0;
  // The allocation's name GUID stays zero. Only the part behind the generic header is written, so
  // the type and length from append survive.
  EFI_HOB_MEMORY_ALLOCATION_HEADER allocation = {};
  allocation.MemoryBaseAddress = base;
  allocation.MemoryLength = length;
  allocation.MemoryType = type;
  memory_.write(hob + offsetof(EFI_HOB_MEMORY_ALLOCATION, AllocDescriptor), bytes_of(allocation));
  return hob;
}

void HobList::set_boot_mode(EFI_BOOT_MODE mode) {
  memory_.write(address_ + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, BootMode), bytes_of(mode));
}

void HobList::set_free_memory_top(uint64_t top) {
  memory_.write64(address_ + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryTop), top);
}

}  // namespace capsule_sim
