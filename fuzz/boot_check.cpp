// The properties, and an independent walk of the list that serves as their oracle. The
// walk also opens every page a correct module must read, so in guarded memory any other
// access by the module faults and is caught.
#include "fuzz/boot_check.h"
#include "scenario/scenario_platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "capsule_handoff/capsule_handoff.h"
#include "fuzz/boot_input.h"
#include "records/capsule.h"
#include "records/hob.h"
#include "report/names.h"
#include "sim/platform.h"
#include "model/run_model.h"
#include "scenario/application_names.h"
#include "scenario/handoff_calls.h"

namespace capsule_fuzz {
namespace {

using capsule_sim::hex32;
using Platform = capsule_tool::ScenarioPlatform;
using capsule_sim::Service;

constexpr uint64_t kLargestCopyOpened = 0x01000000;

[[noreturn]] void violated(int property, const std::string &what) {
  std::fprintf(stderr, "capsule_fuzz: property %d failed: %s\n", property, what.c_str());
  std::abort();
}

void open_range(capsule_sim::PhysicalMemory &memory, uint64_t address, uint64_t length) {
  if (!memory.is_accessible(address, length)) memory.make_accessible(address, length);
}

// Compared where they lie: a copy may be megabytes long, too much to read out twice a boot.
bool same_bytes(const capsule_sim::PhysicalMemory &memory, uint64_t one, uint64_t other, uint64_t length) {
  if (!memory.is_accessible(one, length) || !memory.is_accessible(other, length)) return false;
  return length == 0 || std::memcmp(memory.pointer(static_cast<uint32_t>(one)),
                                    memory.pointer(static_cast<uint32_t>(other)), length) == 0;
}

struct Expected {
  bool hob_path = false;
  uint32_t hob_capsule = 0;
  std::optional<capsule_tool::ListWalk> walk;
  // The list's one data block, when the module must copy it.
  bool copyable() const {
    return walk && walk->verdict == capsule_tool::Verdict::Accepted && !capsule_tool::why_not_taken_up(*walk);
  }
  uint32_t block() const { return static_cast<uint32_t>(walk->single_data->target); }
  uint32_t length() const { return walk->total_length; }
};

Expected prepare(Platform &platform, const capsule_tool::Scenario &boot) {
  Expected expected;
  capsule_sim::PhysicalMemory &memory = platform.memory();
  // A Foundation whose GetHobList fails gives no list, and so no capsule HOB.
  auto hob_list_failure = boot.fail.find(Service::GetHobList);
  bool hob_list = hob_list_failure == boot.fail.end() || !EFI_ERROR(hob_list_failure->second);
  auto capsule_hob = hob_list ? capsule_tool::first_capsule_hob(memory, platform.layout().hob_list) : std::nullopt;
  if (capsule_hob) {
    expected.hob_path = true;
    expected.hob_capsule = Low32Bits(capsule_hob->base);
    if (LiesBelow4GB(expected.hob_capsule, sizeof(EFI_GUID)))
      open_range(memory, expected.hob_capsule, sizeof(EFI_GUID));
    return expected;
  }
  auto value = capsule_tool::update_variable_value(boot.variable);
  if (!value || Low32Bits(*value) == 0) return expected;
  uint32_t start = Low32Bits(*value);
  expected.walk = capsule_tool::walk_list(memory, start, true);
  if (expected.copyable() && expected.length() <= kLargestCopyOpened)
    open_range(memory, expected.block(), expected.length());
  return expected;
}

bool is_hand_off(const capsule_sim::ServiceCall &call) {
  return call.ppi == capsule_tool::handle_capsule_function();
}

bool is_pass_through(const capsule_sim::ServiceCall &call) {
  return call.calls(Service::LocatePpi) || call.calls(Service::GetVariable) || call.calls(Service::AllocatePages) ||
         call.calls(Service::CreateHob) || is_hand_off(call);
}

void check(const Platform &platform, const capsule_tool::Scenario &boot, const Expected &expected,
           const capsule_sim::RunResult &result) {
  // 1. The run ends and reads only what was placed, allocated, or must be read.
  if (result.fault) violated(1, "the module read " + hex32(*result.fault));
  EFI_STATUS status = *result.status;
  const auto &calls = platform.calls();

  // 7. Outside a flash-update boot, only the boot mode is read.
  if (boot.boot_mode != BOOT_ON_FLASH_UPDATE && calls.size() != 1) {
    violated(7,
             "boot mode " + capsule_sim::hex(boot.boot_mode) + " called " + std::to_string(calls.size()) + " services");
  }

  // 2. The result is the module's own, or passed on from the service that just answered.
  bool own = status == EFI_SUCCESS || status == EFI_VOLUME_CORRUPTED || status == EFI_NOT_FOUND;
  bool passed_on = !calls.empty() && is_pass_through(calls.back()) && calls.back().status == status;
  if (!own && !passed_on) violated(2, "result " + capsule_tool::describe_status(status) + " has no source");

  // 3. A status code only with a corrupted list, once, and exactly so.
  const auto &codes = platform.status_codes();
  if (!codes.empty()) {
    if (status != EFI_VOLUME_CORRUPTED || codes.size() != 1)
      violated(3, std::to_string(codes.size()) + " status codes");
    const auto &code = codes[0];
    if (code.type != 0x80000002 || code.value != 0x03031001 || code.instance != 0 || !code.caller ||
        !capsule_sim::guids_equal(*code.caller, EFI_CAPSULE_VENDOR_GUID) || code.with_data) {
      violated(3, "status code fields");
    }
  }

  // 4. The boot mode changes only to 0x02, only after a refusal, and the run then ends EFI_NOT_FOUND.
  bool refused = false;
  for (const auto &call : calls) {
    if (is_hand_off(call) && call.status && EFI_ERROR(*call.status)) refused = true;
    if (call.calls(Service::SetBootMode) && !refused) violated(4, "SetBootMode without a refusal");
  }
  if (platform.boot_mode() != boot.boot_mode &&
      (platform.boot_mode() != BOOT_ASSUMING_NO_CONFIGURATION_CHANGES || !refused)) {
    violated(4, "boot mode became " + capsule_sim::hex(platform.boot_mode()));
  }
  if (refused && (status != EFI_NOT_FOUND || !calls.back().calls(Service::SetBootMode))) {
    violated(4, "a refusal that did not end the run with EFI_NOT_FOUND after SetBootMode");
  }

  // 5. A capsule HOB describes exactly one runtime allocation of the right size holding the block.
  const auto &hobs = platform.created_hobs();
  if (!hobs.empty()) {
    if (hobs.size() != 1 || expected.hob_path || !expected.copyable()) violated(5, "a capsule HOB where none belongs");
    uint64_t base = platform.memory().read64(hobs[0].address + offsetof(CAPSULE_VOLUME_HOB, BaseAddress));
    uint64_t length = platform.memory().read64(hobs[0].address + offsetof(CAPSULE_VOLUME_HOB, Length));
    const auto &allocations = platform.allocations();
    uint64_t pages = (expected.length() + 0xFFFull) >> 12;
    if (allocations.size() != 1 || allocations[0].memory_type != EfiRuntimeServicesData ||
        allocations[0].pages != pages || allocations[0].address != base || length != expected.length()) {
      violated(5, "the capsule HOB " + hex32(base) + "+" + capsule_sim::hex(length) + " does not match its pages");
    }
    if (!same_bytes(platform.memory(), base, expected.block(), length)) {
      violated(5, "the copy at " + hex32(base) + " differs from the block at " + hex32(expected.block()));
    }
  }

  // 6. What is handed over is a capsule of the EFI_CAPSULE_GUID kind.
  for (const auto &handoff : capsule_tool::handoffs(platform.record())) {
    if (!handoff.first_bytes || std::memcmp(handoff.first_bytes->data(), &EFI_CAPSULE_GUID, 16) != 0) {
      violated(6, "HandleCapsule received " + hex32(handoff.capsule_base));
    }
  }

  // 8. The verdict on the list is the one an independent walk reaches.
  bool variable_read = false;
  for (const auto &call : calls) variable_read |= call.calls(Service::GetVariable) && !EFI_ERROR(*call.status);
  if (!variable_read || !expected.walk) return;
  bool corrupted = status == EFI_VOLUME_CORRUPTED && !is_hand_off(calls.back());
  switch (expected.walk->verdict) {
    case capsule_tool::Verdict::Corrupted:
      if (!corrupted || codes.size() != 1) violated(8, "a structurally corrupted list was not reported as such");
      break;
    case capsule_tool::Verdict::HeaderRejected:
      if (!corrupted || !codes.empty()) violated(8, "a list whose first header disqualifies it was not rejected");
      break;
    case capsule_tool::Verdict::Unknown:
      violated(8, "the independent walk could not finish: " + expected.walk->fault.value_or("?"));
    case capsule_tool::Verdict::Accepted:
      if (corrupted) violated(8, "an acceptable list was rejected");
      if (!expected.copyable() && !platform.allocations().empty())
        violated(8, "pages for a capsule that is not taken up");
      if (expected.copyable() && status == EFI_NOT_FOUND && platform.allocations().empty() &&
          !boot.fail.count(Service::AllocatePages)) {
        violated(8, "a single-block capsule was not taken up");
      }
  }
}

}  // namespace

bool run_and_check(const capsule_tool::Scenario &boot) {
  // Only placing the boot's memory may meet a page this process cannot map; the run's own
  // failures are the module's and are checked below, never skipped.
  std::optional<Platform> platform;
  Expected expected;
  try {
    platform.emplace(boot, fuzz_layout());
    expected = prepare(*platform, boot);
  } catch (const capsule_sim::PageNotMappable &) {
    return false;
  }
  capsule_sim::RunResult result = platform->run_entry(CapsuleHandoffPeimEntry);
  check(*platform, boot, expected, result);
  return true;
}

bool run_and_check_bytes(const uint8_t *data, size_t size) { return run_and_check(decode_boot(data, size)); }

}  // namespace capsule_fuzz
