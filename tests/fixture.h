// Shared setup for the module's tests: scenarios in guarded memory when the run asks for
// it, shorthand for the records a case places, and the outcome a run leaves behind.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "capsule_handoff/capsule_handoff.h"
#include "capsule_handoff/capsule_handoff_internal.h"
#include "records/hob.h"
#include "report/names.h"
#include "sim/platform.h"
#include "scenario/application_names.h"
#include "scenario/handoff_calls.h"
#include "scenario/scenario_platform.h"

namespace capsule_test {

using capsule_tool::CapsuleImage;
using capsule_tool::Descriptor;
using capsule_sim::HobEntry;
using capsule_tool::MemoryRegion;
using Platform = capsule_tool::ScenarioPlatform;
using capsule_tool::Scenario;

// The sanitizer run sets this, so every case also runs with unplaced memory inaccessible.
inline bool guarded_run() {
  const char *value = std::getenv("CAPSULE_SIM_GUARDED");
  return value != nullptr && std::string(value) == "1";
}

inline Scenario prepared(Scenario scenario) {
  scenario.guarded = scenario.guarded || guarded_run();
  return scenario;
}

inline MemoryRegion capsule_at(uint64_t address, CapsuleImage image = {}) { return {address, image}; }
inline MemoryRegion list_at(uint64_t address, std::vector<Descriptor> descriptors) {
  return {address, std::move(descriptors)};
}
inline MemoryRegion bytes_at(uint64_t address, std::vector<uint8_t> bytes) { return {address, std::move(bytes)}; }
inline std::vector<uint8_t> update_variable(uint64_t first_descriptor) {
  return capsule_tool::update_variable(first_descriptor);
}

constexpr EFI_GUID kOtherCapsuleGuid = {0x6DCBD5ED, 0xE82D, 0x4C44, {0xBD, 0xA1, 0x71, 0x94, 0x19, 0x9A, 0xD9, 0x2A}};

// The corrupted-list status code, exactly as the module must report it.
inline void expect_corrupted_list_code(const capsule_sim::StatusCodeReport &report) {
  EXPECT_EQ(report.type, 0x80000002u);
  EXPECT_EQ(report.value, 0x03031001u);
  EXPECT_EQ(report.instance, 0u);
  ASSERT_TRUE(report.caller.has_value());
  EXPECT_EQ(capsule_sim::guid_text(*report.caller), capsule_sim::guid_text(EFI_CAPSULE_VENDOR_GUID));
  EXPECT_FALSE(report.with_data);
}

inline capsule_sim::RunResult run_module(Platform &platform) { return platform.run_entry(CapsuleHandoffPeimEntry); }

inline capsule_sim::RunResult check_block_list(Platform &platform, uint32_t block_list) {
  return platform.run([&] { return CheckCapsuleBlockList(platform.services(), block_list); });
}

// The BaseAddress and Length fields of the CAPSULE_VOLUME_HOB at `address`.
inline std::pair<uint64_t, uint64_t> capsule_hob_fields(const Platform &platform, uint32_t address) {
  return {platform.memory().read64(address + offsetof(CAPSULE_VOLUME_HOB, BaseAddress)),
          platform.memory().read64(address + offsetof(CAPSULE_VOLUME_HOB, Length))};
}

// What every copy the module asked for must leave: the destination equal to the source.
inline void expect_copies_landed(const Platform &platform) {
  for (const capsule_sim::Copy &copy : platform.copies()) {
    const auto &memory = platform.memory();
    EXPECT_EQ(memory.read(copy.destination, copy.length), memory.read(copy.source, copy.length))
        << "copy to " << capsule_sim::hex32(copy.destination);
  }
}

}  // namespace capsule_test

namespace capsule_sim {
inline void PrintTo(Service service, std::ostream *out) { *out << capsule_tool::service_name(service); }
inline void PrintTo(const capsule_sim::Callee &callee, std::ostream *out) {
  capsule_sim::ServiceCall call;
  if (const auto *function = std::get_if<capsule_sim::PpiFunction>(&callee)) {
    call.ppi = *function;
  } else {
    call.service = std::get<Service>(callee);
  }
  *out << capsule_tool::call_name(call);
}
inline void PrintTo(const Allocation &a, std::ostream *out) {
  *out << "{type " << a.memory_type << ", " << a.pages << " pages at " << hex32(a.address) << "}";
}
inline void PrintTo(const Copy &c, std::ostream *out) {
  *out << "{" << hex32(c.source) << " -> " << hex32(c.destination) << ", " << hex(c.length) << "}";
}
}  // namespace capsule_sim
