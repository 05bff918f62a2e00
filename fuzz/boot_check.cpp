// The properties, and an independent walk of the list that serves as their oracle. The
// walk also opens every page a correct module must read, so in guarded memory any other
// access by the module faults and is caught.
#include "fuzz/boot_check.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "fuzz/boot_input.h"
#include "records/capsule.h"
#include "records/hob.h"
#include "sim/names.h"
#include "sim/platform.h"

namespace capsule_fuzz {
namespace {

using capsule_sim::hex32;
using capsule_sim::Platform;
using capsule_sim::Service;

constexpr uint64_t k4GiB = 0x100000000ull;
constexpr uint64_t kLargestCopyOpened = 0x01000000;

[[noreturn]] void violated(int property, const std::string &what) {
  std::fprintf(stderr, "capsule_fuzz: property %d failed: %s\n", property, what.c_str());
  std::abort();
}

bool below_4gib(uint64_t address, uint64_t length) { return !(length > k4GiB || address > k4GiB - length); }

void open_range(capsule_sim::PhysicalMemory &memory, uint64_t address, uint64_t length) {
  if (!memory.is_accessible(address, length)) memory.make_accessible(address, length);
}

uint64_t read64(const capsule_sim::PhysicalMemory &memory, uint64_t address) {
  uint64_t value;
  std::memcpy(&value, memory.pointer(static_cast<uint32_t>(address)), sizeof value);
  return value;
}

enum class Verdict { NotWalked, Accepted, Corrupted, HeaderRejected };

struct Expected {
  bool hob_path = false;
  uint32_t hob_capsule = 0;
  Verdict verdict = Verdict::NotWalked;
  uint64_t data_entries = 0;
  uint32_t total_length = 0;
  uint32_t block = 0;
  uint64_t block_length = 0;
  bool copyable() const {
    return verdict == Verdict::Accepted && data_entries == 1 && total_length != 0 && below_4gib(block, block_length);
  }
};

// The first capsule HOB as the module finds it: a HOB shorter than its header ends the walk.
std::optional<uint64_t> first_capsule_hob(const Platform &platform) {
  const capsule_sim::PhysicalMemory &memory = platform.memory();
  uint64_t hob = platform.layout().hob_list;
  for (;;) {
    uint16_t type = memory.read16(hob);
    uint16_t length = memory.read16(hob + 2);
    if (type == EFI_HOB_TYPE_END_OF_HOB_LIST || length < sizeof(EFI_HOB_GENERIC_HEADER)) return std::nullopt;
    if (type == EFI_HOB_TYPE_UEFI_CAPSULE) return memory.read64(hob + offsetof(CAPSULE_VOLUME_HOB, BaseAddress));
    hob += length;
  }
}

// Walks the list with a record of every entry seen; the module must reach the same verdict.
void walk_list(capsule_sim::PhysicalMemory &memory, uint32_t start, Expected &expected) {
  std::set<uint64_t> visited;
  uint64_t entry = start;
  bool first = true;
  for (;;) {
    if (entry % 4 != 0 || !below_4gib(entry, 16) || !visited.insert(entry).second) {
      expected.verdict = Verdict::Corrupted;
      return;
    }
    open_range(memory, entry, 16);
    uint64_t length = read64(memory, entry);
    uint64_t target = read64(memory, entry + 8);
    if (target == 0) {
      expected.verdict = Verdict::Accepted;
      return;
    }
    if (length == 0) {
      entry = static_cast<uint32_t>(target);
      continue;
    }
    auto block = static_cast<uint32_t>(target);
    if (first) {
      first = false;
      if (length < CAPSULE_HEADER_BYTES_READ || !below_4gib(block, CAPSULE_HEADER_BYTES_READ)) {
        expected.verdict = Verdict::Corrupted;
        return;
      }
      open_range(memory, block, CAPSULE_HEADER_BYTES_READ);
      EFI_GUID guid;
      uint32_t flags;
      std::memcpy(&guid, memory.pointer(block), sizeof guid);
      std::memcpy(&flags, memory.pointer(block) + offsetof(EFI_CAPSULE_HEADER, Flags), sizeof flags);
      bool kind = capsule_sim::guids_equal(guid, EFI_CAPSULE_GUID);
      if ((!kind && (flags & CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE) == 0) || (flags & CAPSULE_FLAGS_PERSIST_ACROSS_RESET) == 0) {
        expected.verdict = Verdict::HeaderRejected;
        return;
      }
    }
    if (static_cast<uint64_t>(block) + length < block) {
      expected.verdict = Verdict::Corrupted;
      return;
    }
    ++expected.data_entries;
    expected.total_length += static_cast<uint32_t>(length);
    expected.block = block;
    expected.block_length = length;
    entry += 16;
  }
}

Expected prepare(Platform &platform, const capsule_sim::Scenario &boot) {
  Expected expected;
  capsule_sim::PhysicalMemory &memory = platform.memory();
  // A Foundation whose GetHobList fails gives no list, and so no capsule HOB.
  auto hob_list_failure = boot.fail.find(Service::GetHobList);
  bool hob_list = hob_list_failure == boot.fail.end() || !EFI_ERROR(hob_list_failure->second);
  if (auto base = hob_list ? first_capsule_hob(platform) : std::nullopt) {
    expected.hob_path = true;
    expected.hob_capsule = static_cast<uint32_t>(*base);
    if (below_4gib(expected.hob_capsule, sizeof(EFI_GUID))) open_range(memory, expected.hob_capsule, sizeof(EFI_GUID));
    return expected;
  }
  if (!boot.variable || boot.variable->size() > 8) return expected;
  uint64_t value = 0;
  if (!boot.variable->empty()) std::memcpy(&value, boot.variable->data(), boot.variable->size());
  auto start = static_cast<uint32_t>(value);
  if (start == 0) return expected;
  walk_list(memory, start, expected);
  if (expected.copyable() && expected.block_length <= kLargestCopyOpened) {
    open_range(memory, expected.block, expected.block_length);
  }
  return expected;
}

bool is_pass_through(Service service) {
  return service == Service::LocatePpi || service == Service::GetVariable || service == Service::AllocatePages ||
         service == Service::CreateHob || service == Service::HandleCapsule;
}

void check(const Platform &platform, const capsule_sim::Scenario &boot, const Expected &expected,
           const capsule_sim::RunResult &result) {
  // 1. The run ends and reads only what was placed, allocated, or must be read.
  if (result.fault) violated(1, "the module read " + hex32(*result.fault));
  EFI_STATUS status = *result.status;
  const auto &calls = platform.calls();

  // 7. Outside a flash-update boot, only the boot mode is read.
  if (boot.boot_mode != BOOT_ON_FLASH_UPDATE && calls.size() != 1) {
    violated(7, "boot mode " + capsule_sim::hex(boot.boot_mode) + " called " + std::to_string(calls.size()) + " services");
  }

  // 2. The result is the module's own, or passed on from the service that just answered.
  bool own = status == EFI_SUCCESS || status == EFI_VOLUME_CORRUPTED || status == EFI_NOT_FOUND;
  bool passed_on = !calls.empty() && is_pass_through(calls.back().service) && calls.back().status == status;
  if (!own && !passed_on) violated(2, "result " + capsule_sim::describe_status(status) + " has no source");

  // 3. A status code only with a corrupted list, once, and exactly so.
  const auto &codes = platform.status_codes();
  if (!codes.empty()) {
    if (status != EFI_VOLUME_CORRUPTED || codes.size() != 1) violated(3, std::to_string(codes.size()) + " status codes");
    const auto &code = codes[0];
    if (code.type != 0x80000002 || code.value != 0x03031001 || code.instance != 0 || !code.caller ||
        !capsule_sim::guids_equal(*code.caller, EFI_CAPSULE_VENDOR_GUID) || code.with_data) {
      violated(3, "status code fields");
    }
  }

  // 4. The boot mode changes only to 0x02, only after a refusal, and the run then ends EFI_NOT_FOUND.
  bool refused = false;
  for (const auto &call : calls) {
    if (call.service == Service::HandleCapsule && call.status && EFI_ERROR(*call.status)) refused = true;
    if (call.service == Service::SetBootMode && !refused) violated(4, "SetBootMode without a refusal");
  }
  if (platform.boot_mode() != boot.boot_mode && (platform.boot_mode() != BOOT_ASSUMING_NO_CONFIGURATION_CHANGES || !refused)) {
    violated(4, "boot mode became " + capsule_sim::hex(platform.boot_mode()));
  }
  if (refused && (status != EFI_NOT_FOUND || calls.back().service != Service::SetBootMode)) {
    violated(4, "a refusal that did not end the run with EFI_NOT_FOUND after SetBootMode");
  }

  // 5. A capsule HOB describes exactly one runtime allocation of the right size holding the block.
  const auto &hobs = platform.created_hobs();
  if (!hobs.empty()) {
    if (hobs.size() != 1 || expected.hob_path || !expected.copyable()) violated(5, "a capsule HOB where none belongs");
    auto [base, length] = platform.capsule_hob_fields(hobs[0].address);
    const auto &allocations = platform.allocations();
    uint64_t pages = (expected.total_length + 0xFFFull) >> 12;
    if (allocations.size() != 1 || allocations[0].memory_type != EfiRuntimeServicesData ||
        allocations[0].pages != pages || allocations[0].address != base || length != expected.total_length) {
      violated(5, "the capsule HOB " + hex32(base) + "+" + capsule_sim::hex(length) + " does not match its pages");
    }
    if (platform.memory().read(base, length) != platform.memory().read(expected.block, length)) {
      violated(5, "the copy at " + hex32(base) + " differs from the block at " + hex32(expected.block));
    }
  }

  // 6. What is handed over is a capsule of the EFI_CAPSULE_GUID kind.
  for (const auto &handoff : platform.handoffs()) {
    if (!handoff.first_bytes || std::memcmp(handoff.first_bytes->data(), &EFI_CAPSULE_GUID, 16) != 0) {
      violated(6, "HandleCapsule received " + hex32(handoff.capsule_base));
    }
  }

  // 8. The verdict on the list is the one an independent walk reaches.
  bool variable_read = false;
  for (const auto &call : calls) variable_read |= call.service == Service::GetVariable && !EFI_ERROR(*call.status);
  if (!variable_read || expected.verdict == Verdict::NotWalked) return;
  bool corrupted = status == EFI_VOLUME_CORRUPTED && calls.back().service != Service::HandleCapsule;
  switch (expected.verdict) {
    case Verdict::Corrupted:
      if (!corrupted || codes.size() != 1) violated(8, "a structurally corrupted list was not reported as such");
      break;
    case Verdict::HeaderRejected:
      if (!corrupted || !codes.empty()) violated(8, "a list whose first header disqualifies it was not rejected");
      break;
    default:
      if (corrupted) violated(8, "an acceptable list was rejected");
      if (!expected.copyable() && !platform.allocations().empty()) violated(8, "pages for a capsule that is not taken up");
      if (expected.copyable() && status == EFI_NOT_FOUND && platform.allocations().empty() && !boot.fail.count(Service::AllocatePages)) {
        violated(8, "a single-block capsule was not taken up");
      }
  }
}

}  // namespace

void run_and_check(const capsule_sim::Scenario &boot) {
  Platform platform(boot, fuzz_layout());
  Expected expected = prepare(platform, boot);
  capsule_sim::RunResult result = platform.run_entry();
  check(platform, boot, expected, result);
}

void run_and_check_bytes(const uint8_t *data, size_t size) { run_and_check(decode_boot(data, size)); }

}  // namespace capsule_fuzz
