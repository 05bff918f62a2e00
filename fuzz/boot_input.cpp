// The decoder draws every choice from a short table of values that matter (alignments,
// the top of the address space, lengths around 2^32 and 2^64), with a raw value as one of
// the choices, so the fuzzer reaches the corners quickly and can still go anywhere.
#include "fuzz/boot_input.h"

#include <array>

#include "records/hob.h"

namespace capsule_fuzz {
namespace {

using capsule_tool::Descriptor;
using capsule_sim::Service;

// Hands out the fuzzer's bytes one choice at a time. Past the end u8 returns 0 and stays put, so
// input of any length, even none, still decodes to a full boot: one_in is then true and pick takes
// the first entry of its table.
class ByteReader {
 public:
  ByteReader(const uint8_t *data, size_t size) : data_(data), size_(size) {}

  uint8_t u8() { return offset_ < size_ ? data_[offset_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
  uint32_t u32() { return static_cast<uint32_t>(u16()) | static_cast<uint32_t>(u16()) << 16; }
  uint64_t u64() { return static_cast<uint64_t>(u32()) | static_cast<uint64_t>(u32()) << 32; }
  // True one time in `in`, roughly.
  bool one_in(unsigned in) { return u8() % in == 0; }

  template <typename T, size_t N>
  T pick(const std::array<T, N> &choices) {
    // A value listed twice is drawn about twice as often, which is how the tables weight their
    // choices. One byte makes the choice, so entries past the 256th would not be reached.
    return choices[u8() % N];
  }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t offset_ = 0;
};

// Places for arrays and blocks: low memory, page ends, and the top of the address space,
// all clear of the platform's HOB list and permanent memory.
constexpr std::array<uint32_t, 10> kBases = {0x00000000, 0x00001000, 0x00002000, 0x00005000, 0x00008000,
                                             0x00040000, 0x7FFF0000, 0xFFFFE000, 0xFFFFF000, 0xFFFFFF00};
// On a page-aligned base, 0xFF0 leaves room for one 16-byte descriptor before the page ends, while
// 0xFF4 and 0xFFC make the first one straddle two pages.
constexpr std::array<uint32_t, 14> kOffsets = {0, 0, 0, 4, 8, 1, 2, 0x10, 0xE0, 0xFE0, 0xFE8, 0xFF0, 0xFF4, 0xFFC};
// 0x1001 needs two pages where 0x1000 needs one.
constexpr std::array<uint32_t, 9> kCapsuleSizes = {0, 8, 23, 24, 28, 0x100, 0x1000, 0x1001, 0x2000};
constexpr std::array<uint32_t, 8> kFlags = {0,          0x00010000, 0x00020000, 0x00030000,
                                            0x00050000, 0x00070000, 0xFFFFFFFF, 0x00040000};
// The two warnings are not errors to EFI_ERROR, so prepare in boot_check.cpp still expects a HOB
// list from a GetHobList that answers with one.
constexpr std::array<EFI_STATUS, 6> kFailures = {EFI_OUT_OF_RESOURCES, EFI_DEVICE_ERROR,    EFI_NOT_FOUND,
                                                 EFI_NOT_READY,        EFI_WARN_STALE_DATA, EFI_WARN_DELETE_FAILURE};
// HandleCapsule is not here because its answer is drawn separately, into boot.handoff.
constexpr std::array<Service, 8> kFailable = {Service::GetBootMode,      Service::SetBootMode, Service::GetHobList,
                                              Service::CreateHob,        Service::LocatePpi,   Service::AllocatePages,
                                              Service::ReportStatusCode, Service::GetVariable};
constexpr EFI_GUID kOtherGuid = {0x6DCBD5ED, 0xE82D, 0x4C44, {0xBD, 0xA1, 0x71, 0x94, 0x19, 0x9A, 0xD9, 0x2A}};

uint32_t pick_address(ByteReader &in) {
  uint64_t address = static_cast<uint64_t>(in.pick(kBases)) + in.pick(kOffsets);
  // The sum is taken in 64 bits to see it pass 4 GiB: 0xFFFFFF00 + 0xFE0 becomes 0xFFFFFFF0, where
  // exactly one descriptor still fits.
  return address >= SIZE_4GB ? 0xFFFFFFF0u : static_cast<uint32_t>(address);
}

// A block's bytes may not run past 4 GiB: what does not fit is cut off.
uint32_t fitting(uint32_t address, uint64_t size) {
  return static_cast<uint32_t>(std::min<uint64_t>(size, SIZE_4GB - address));
}

uint64_t pick_length(ByteReader &in, uint64_t block, uint32_t block_size) {
  switch (in.u8() % 10) {
    case 0:
      return 1;
    case 1:
      return 24;
    case 2:
      return 0x1000;
    case 3:
      return 0x100000000ull;
    case 4:
      return 0x100000100ull;
    case 5:
      return ~0ull;
    case 6:
      // For a block at 0x7FFF0000 this is 0xFFFFFFFF80010000. For a block at 0 it is 0, which
      // turns the entry into one without data.
      return 0 - block;  // a sum of exactly 2^64
    case 7:
      return in.u64();
    default:
      // The true size, so that well-formed lists stay common. An empty block gets 0x1001 instead,
      // since a length of 0 would not read as data.
      return block_size == 0 ? 0x1001 : block_size;
  }
}

EFI_GUID pick_guid(ByteReader &in) {
  switch (in.u8() % 4) {
    case 0:
      return kOtherGuid;
    case 1: {
      EFI_GUID guid = EFI_CAPSULE_GUID;
      guid.Data4[7] ^= 1;  // differs in the last byte only
      return guid;
    }
    default:
      return EFI_CAPSULE_GUID;
  }
}

// What has been placed so far, for later choices to point at. Slots not filled stay 0, and
// pick_entry and insert_hobs may still draw them, giving address 0 and size 0.
struct Places {
  std::array<uint32_t, 3> arrays = {};
  std::array<uint32_t, 3> blocks = {};
  std::array<uint32_t, 3> block_sizes = {};
};

// Draws one descriptor, length first and then address. `here` is the address the descriptor itself
// will lie at. Continuations may name any of the arrays, so loops between them arise as well as
// the self-reference below.
Descriptor pick_entry(ByteReader &in, const Places &places, uint32_t here) {
  switch (in.u8() % 7) {
    case 0:
      return {in.one_in(2) ? 0 : in.u64(), 0};  // end
    case 1: {                                   // continuation to an array
      uint64_t target = places.arrays[in.u8() % 3] + (in.one_in(4) ? in.pick(kOffsets) : 0);
      return {0, target | (in.one_in(8) ? static_cast<uint64_t>(in.u32()) << 32 : 0)};
    }
    case 2:
      return {0, here};  // back to itself
    case 3:
      return {in.u64(), in.u64()};
    default: {  // data
      size_t block = in.u8() % 3;
      // The random upper half leaves the low 32 bits naming the block, so code that drops the
      // upper half behaves differently from code that checks it.
      uint64_t address = places.blocks[block] | (in.one_in(8) ? static_cast<uint64_t>(in.u32()) << 32 : 0);
      return {pick_length(in, places.blocks[block], places.block_sizes[block]), address};
    }
  }
}

void place_blocks(ByteReader &in, capsule_tool::Scenario &boot, Places &places) {
  unsigned count = in.u8() % 4;
  for (unsigned i = 0; i < count && i < places.blocks.size(); ++i) {
    uint32_t address = pick_address(in);
    capsule_tool::CapsuleImage image;
    image.guid = pick_guid(in);
    image.flags = in.pick(kFlags);
    image.size = fitting(address, in.pick(kCapsuleSizes));
    places.blocks[i] = address;
    places.block_sizes[i] = image.size;
    boot.memory.push_back({address, image});
  }
}

void place_arrays(ByteReader &in, capsule_tool::Scenario &boot, Places &places) {
  unsigned count = 1 + in.u8() % 3;
  // All addresses are drawn before any entry, so that an entry of the first array can continue to
  // a later one.
  for (unsigned i = 0; i < count; ++i) places.arrays[i] = pick_address(in);
  for (unsigned i = 0; i < count; ++i) {
    unsigned entries = 1 + in.u8() % 6;
    std::vector<Descriptor> array;
    // Stops at the first descriptor that would cross 4 GiB: an array at 0xFFFFFFE0 holds two at
    // most, one at 0xFFFFFFFC none. No end entry is added, so a list may run on past its array.
    for (unsigned e = 0; e < entries && fitting(places.arrays[i], (e + 1) * 16ull) == (e + 1) * 16ull; ++e) {
      array.push_back(pick_entry(in, places, places.arrays[i] + e * 16));
    }
    boot.memory.push_back({places.arrays[i], array});
  }
}

void pick_variable(ByteReader &in, capsule_tool::Scenario &boot, const Places &places) {
  switch (in.u8() % 8) {
    case 0:
      return;  // no variable
    case 1:
      boot.variable = capsule_tool::update_variable(0);
      return;
    case 2: {
      std::vector<uint8_t> bytes(in.u8() % 13);
      for (uint8_t &byte : bytes) byte = in.u8();
      boot.variable = bytes;
      return;
    }
    case 3:
      boot.variable = capsule_tool::update_variable(in.u64());
      return;
    default: {
      uint64_t high = in.one_in(4) ? static_cast<uint64_t>(in.u32()) << 32 : 0;
      // place_arrays fills at least the first slot, so this names a placed array. prepare keeps
      // only the low 32 bits, so the upper half does not move the start of its walk.
      boot.variable = capsule_tool::update_variable(places.arrays[0] | high);
    }
  }
}

void insert_hobs(ByteReader &in, capsule_tool::Scenario &boot, const Places &places) {
  unsigned count = in.u8() % 4;
  for (unsigned i = 0; i < count; ++i) {
    switch (in.u8() % 5) {
      case 0:
      case 1: {
        // A capsule HOB makes prepare skip the variable and its list, and only the first one found
        // counts. Adding 1 gives a misaligned base.
        uint64_t base = in.one_in(4) ? in.u64() : places.blocks[in.u8() % 3] + (in.one_in(4) ? 1u : 0u);
        boot.hobs.push_back({EFI_HOB_TYPE_UEFI_CAPSULE, base, in.u64()});
        break;
      }
      case 2:
        boot.hobs.push_back({EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 0, in.u8() % 8u});
        break;  // shorter than a header
      default:
        // Types 2 to 7 with lengths 8 to 135: neither a capsule HOB nor the end of the list, so a
        // walk has to step over them.
        boot.hobs.push_back({static_cast<uint16_t>(2 + in.u8() % 6), 0, 8u + in.u8() % 0x80u});
        break;
    }
  }
}

}  // namespace

capsule_sim::Layout fuzz_layout() {
  capsule_sim::Layout layout;
  // 16 MiB, the same figure as kLargestCopyOpened in boot_check.cpp. Raising this alone could let
  // the module copy a block that prepare did not open, which would show as a fault under property
  // 1.
  layout.memory_top = layout.memory_bottom + 0x01000000;
  return layout;
}

// The order of the draws is the input format, so moving or adding one changes what saved inputs
// mean. Blocks come before arrays, whose entries point at them, and both before the variable and
// HOBs.
capsule_tool::Scenario decode_boot(const uint8_t *data, size_t size) {
  ByteReader in(data, size);
  capsule_tool::Scenario boot;
  boot.guarded = true;
  constexpr std::array<EFI_BOOT_MODE, 5> kOtherModes = {0x00, 0x01, 0x02, 0x11, 0x20};
  // About one boot in sixteen takes another mode, where property 7 allows a single service call.
  boot.boot_mode = in.one_in(16) ? in.pick(kOtherModes) : BOOT_ON_FLASH_UPDATE;
  Places places;
  place_blocks(in, boot, places);
  place_arrays(in, boot, places);
  pick_variable(in, boot, places);
  insert_hobs(in, boot, places);
  boot.variable_ppi = !in.one_in(16);
  constexpr std::array<std::optional<EFI_STATUS>, 7> kAnswers = {
      EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, EFI_WARN_STALE_DATA, EFI_VOLUME_CORRUPTED, EFI_UNSUPPORTED, std::nullopt};
  boot.handoff = in.pick(kAnswers);
  for (Service service : kFailable) {
    // Each service is drawn on its own, so several can fail in one boot.
    if (in.one_in(12)) boot.fail[service] = in.pick(kFailures);
  }
  return boot;
}

}  // namespace capsule_fuzz
