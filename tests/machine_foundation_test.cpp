// The test Foundation of the emulated-PC test firmware under QEMU: the module dispatched in
// place from flash, what the run leaves, and stand-in PEIMs (built only for these tests) that
// write to their own data in flash, take the services pointer from below the IDT, or never
// return; and the scenarios the machine refuses before a boot.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "machine/memory_layout.h"
#include "process.h"
#include "records/capsule.h"
#include "records/hob.h"
#include "report/names.h"
#include "scenario/application_names.h"
#include "scenario/handoff_calls.h"
#include "sim/platform.h"
#include "qemu/machine_scenario.h"
#include "flash/pe_coff_writer.h"
#include "flash/variable_store_image.h"

namespace capsule_test {
namespace {

using capsule_machine::Outcome;
using capsule_machine::ScenarioRun;
using capsule_sim::Service;

std::vector<uint8_t> read_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path &path, const std::vector<uint8_t> &bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<uint8_t> te_of(const std::string &pe32) { return flash::pe32_to_te(read_bytes(pe32)); }

std::string stand_in(const std::string &name) { return std::string(CAPSULE_MACHINE_STAND_INS) + "/" + name + ".efi"; }

ScenarioRun boot(const capsule_tool::Scenario &scenario, const std::vector<uint8_t> &te, int timeout_ms = 10000) {
  capsule_machine::RunOptions options;
  options.qemu = CAPSULE_MACHINE_QEMU;
  options.timeout = std::chrono::milliseconds(timeout_ms);
  return capsule_machine::run_scenario(scenario, te, read_bytes(CAPSULE_MACHINE_BOOT_BLOCK), options);
}

std::string events_text(const ScenarioRun &run) {
  std::string text = capsule_machine::outcome_text(run.machine, {});
  for (const capsule_machine::Event &record : run.machine.events) text += "\n  " + capsule_machine::describe(record);
  return text;
}

// A flash-update boot with a single-block capsule of 0x1001 bytes found through the variable.
capsule_tool::Scenario single_block() {
  capsule_tool::Scenario scenario;
  scenario.memory = {{0x102000, std::vector<capsule_tool::Descriptor>{{0x1001, 0x103000}, {0, 0}}},
                     {0x103000, capsule_tool::CapsuleImage{}}};
  scenario.variable = capsule_tool::update_variable(0x102000);
  return scenario;
}

std::vector<std::string> services_of(const capsule_sim::RunTrace &record) {
  std::vector<std::string> services;
  for (const capsule_sim::ServiceCall &call : record.calls) services.push_back(capsule_tool::call_name(call));
  return services;
}

TEST(MachineFoundation, RunsTheModuleInPlaceFromFlashAndKeepsWhatItLeft) {
  ScenarioRun run = boot(single_block(), te_of(CAPSULE_MACHINE_MODULE));
  ASSERT_EQ(run.machine.outcome, Outcome::finished) << events_text(run);
  ASSERT_TRUE(run.run.dispatched && !run.run.problem) << events_text(run);
  const capsule_machine::Dispatched &dispatched = *run.run.dispatched;
  EXPECT_EQ(dispatched.pei_services, MACHINE_IDT - 4);
  EXPECT_TRUE(dispatched.depex_satisfied);
  // The entry lies in the module's TE image in the PEIM volume, where it runs unmoved.
  EXPECT_EQ(capsule_machine::flash_place(run.flash, dispatched.entry_point).substr(0, 6), ".text+");
  EXPECT_GE(dispatched.entry_point, run.flash.base + run.flash.te_offset);

  const capsule_sim::RunTrace &record = run.run.record;
  EXPECT_EQ(run.run.result.status, EFI_SUCCESS);
  EXPECT_EQ(services_of(record),
            (std::vector<std::string>{"GetBootMode", "GetHobList", "LocatePpi", "GetVariable", "AllocatePages",
                                      "CopyMem", "CreateHob", "LocatePpi", "HandleCapsule"}));
  ASSERT_EQ(record.allocations.size(), 1u);
  EXPECT_EQ(record.allocations[0], (capsule_sim::Allocation{EfiRuntimeServicesData, 2, 0x1FFFE000}));
  ASSERT_EQ(record.created_hobs.size(), 1u);
  // After the PHIT (56 bytes) and the memory-allocation HOB for the pages (48), as on the host.
  EXPECT_EQ(record.created_hobs[0].address, MACHINE_HOB_LIST + 56 + 48);
  EXPECT_EQ(record.created_hobs[0].capsule_base, 0x1FFFE000u);
  EXPECT_EQ(record.created_hobs[0].capsule_length, 0x1001u);
  ASSERT_EQ(record.copied_kinds.size(), 1u);
  ASSERT_TRUE(record.copied_kinds[0].has_value());
  EXPECT_EQ(std::memcmp(record.copied_kinds[0]->data(), &EFI_CAPSULE_GUID, 16), 0);
  std::vector<capsule_tool::Handoff> handoffs = capsule_tool::handoffs(record);
  ASSERT_EQ(handoffs.size(), 1u);
  EXPECT_EQ(handoffs[0].capsule_base, 0x1FFFE000u);
  EXPECT_EQ(record.boot_mode, BOOT_ON_FLASH_UPDATE);
  ASSERT_TRUE(run.run.result.stack_bytes.has_value());
  EXPECT_GT(*run.run.result.stack_bytes, 0u);
}

TEST(MachineFoundation, AFalseDependencyIsReportedAndTheEntryIsNotCalled) {
  capsule_tool::Scenario scenario = single_block();
  scenario.memory_discovered = false;
  ScenarioRun run = boot(scenario, te_of(CAPSULE_MACHINE_MODULE));
  ASSERT_EQ(run.machine.outcome, Outcome::finished) << events_text(run);
  ASSERT_TRUE(run.run.dispatched && !run.run.problem) << events_text(run);
  EXPECT_FALSE(run.run.dispatched->depex_satisfied);
  EXPECT_FALSE(run.run.returned);
  EXPECT_FALSE(run.run.result.status.has_value());
  const capsule_sim::RunTrace &record = run.run.record;
  EXPECT_TRUE(record.calls.empty());
  EXPECT_TRUE(record.status_codes.empty());
  EXPECT_TRUE(record.allocations.empty());
  EXPECT_TRUE(record.created_hobs.empty());
  EXPECT_TRUE(record.copies.empty());
  EXPECT_TRUE(capsule_tool::handoffs(record).empty());
  EXPECT_EQ(record.boot_mode, scenario.boot_mode);
}

TEST(MachineFoundation, RefusalAndWarningOfServicesAsTheScenarioSays) {
  capsule_tool::Scenario scenario = single_block();
  scenario.fail = {{Service::AllocatePages, EFI_OUT_OF_RESOURCES}, {Service::GetBootMode, EFI_WARN_STALE_DATA}};
  ScenarioRun run = boot(scenario, te_of(CAPSULE_MACHINE_MODULE));
  ASSERT_EQ(run.machine.outcome, Outcome::finished) << events_text(run);
  const capsule_sim::RunTrace &record = run.run.record;
  ASSERT_GE(record.calls.size(), 5u);
  EXPECT_EQ(record.calls[0].status, EFI_WARN_STALE_DATA);  // after it did its work
  ASSERT_EQ(record.calls[0].outputs.size(), 1u);
  EXPECT_EQ(record.calls[4].service, Service::AllocatePages);
  EXPECT_EQ(record.calls[4].status, EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(record.calls[4].outputs.empty());
  EXPECT_TRUE(record.allocations.empty());
  EXPECT_EQ(run.run.result.status, EFI_OUT_OF_RESOURCES);
}

TEST(MachineFoundation, AStandInWritingItsOwnDataIsReportedAsAWriteToFlashThere) {
  ScenarioRun run = boot({}, te_of(stand_in("writes_own_data")));
  ASSERT_EQ(run.machine.outcome, Outcome::faulted) << events_text(run);
  const auto *fault = std::get_if<capsule_machine::PageFault>(&run.machine.events.back());
  ASSERT_NE(fault, nullptr) << events_text(run);
  EXPECT_EQ(fault->error_code & 0x3u, 0x3u) << "a write to a present, read-only page";
  EXPECT_EQ(capsule_machine::flash_place(run.flash, fault->address), ".data+0x0");
  EXPECT_EQ(capsule_machine::flash_place(run.flash, fault->eip).substr(0, 6), ".text+");
  EXPECT_EQ(run.run.result.fault, fault->address);
  EXPECT_FALSE(run.run.result.status.has_value());
}

TEST(MachineFoundation, AStandInFindsWhatItsEntryReceivedBelowTheIdt) {
  ScenarioRun run = boot({}, te_of(stand_in("services_below_idt")));
  ASSERT_EQ(run.machine.outcome, Outcome::finished) << events_text(run);
  EXPECT_EQ(run.run.result.status, EFI_SUCCESS) << "the pointer below the IDT differs from the entry's";
  const capsule_sim::RunTrace &record = run.run.record;
  EXPECT_EQ(services_of(record),
            (std::vector<std::string>{"GetBootMode", "GetBootMode", "FfsFindNextVolume"}));
  ASSERT_EQ(record.calls.size(), 3u);
  EXPECT_TRUE(record.calls[2].unsupported);
  EXPECT_EQ(record.calls[2].status, EFI_UNSUPPORTED);
}

// The stand-in installs_ppis, built into this test as well.
extern "C" EFI_STATUS EFIAPI StandInEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES **);

// A call as every machine records it, its addresses aside: a pointer into the PEIM's own data
// is a flash address on the emulated PC and the test's own memory on the host.
std::vector<std::string> calls_text(const capsule_sim::RunTrace &record) {
  auto value_text = [](const capsule_sim::CallValue &value) {
    std::string text = std::string(capsule_tool::field_name(value.field)) + "=";
    switch (value.kind) {
      case capsule_sim::CallValue::Kind::Guid:
        return text + capsule_sim::guid_text(value.guid);
      case capsule_sim::CallValue::Kind::Address:
      case capsule_sim::CallValue::Kind::HostPointer:
        return text + "pointer";
      case capsule_sim::CallValue::Kind::Null:
        return text + "NULL";
      default:
        return text + capsule_sim::hex(value.number);
    }
  };
  std::vector<std::string> texts;
  for (const capsule_sim::ServiceCall &call : record.calls) {
    std::string text = capsule_tool::call_name(call) + "(";
    for (size_t i = 0; i < call.arguments.size(); ++i) text += (i ? ", " : "") + value_text(call.arguments[i]);
    text += ") -> " + (call.status ? capsule_tool::describe_status(*call.status) : std::string("no status"));
    for (const capsule_sim::CallValue &output : call.outputs) text += ", " + value_text(output);
    texts.push_back(text + (call.unsupported ? " (unsupported)" : ""));
  }
  return texts;
}

// The PPI services on both machines: a notification registered before its PPI fires when the
// PPI is installed and again when it is reinstalled (the callback's LocatePpi shows each), the
// reinstalled PPI replaces the first in place, and a second reinstall of the first finds nothing.
TEST(MachineFoundation, APeimsOwnPpiIsInstalledReinstalledAndNotifiedAsOnTheHost) {
  const std::string ppi = "Guid=3C1A2F4E-5B6D-4E7F-8192-A3B4C5D6E7F8";
  const std::vector<std::string> expected = {
      "NotifyPpi(NotifyList=pointer, " + ppi + ") -> EFI_SUCCESS (0x00000000)",
      "InstallPpi(PpiList=pointer, " + ppi + ") -> EFI_SUCCESS (0x00000000)",
      "LocatePpi(" + ppi + ", Instance=0x0) -> EFI_SUCCESS (0x00000000)",
      "ReInstallPpi(OldPpi=pointer, NewPpi=pointer) -> EFI_SUCCESS (0x00000000)",
      "LocatePpi(" + ppi + ", Instance=0x0) -> EFI_SUCCESS (0x00000000)",
      "LocatePpi(" + ppi + ", Instance=0x0) -> EFI_SUCCESS (0x00000000)",
      "LocatePpi(" + ppi + ", Instance=0x1) -> EFI_NOT_FOUND (0x8000000E)",
      "ReInstallPpi(OldPpi=pointer, NewPpi=pointer) -> EFI_NOT_FOUND (0x8000000E)",
  };
  ScenarioRun run = boot({}, te_of(stand_in("installs_ppis")));
  ASSERT_EQ(run.machine.outcome, Outcome::finished) << events_text(run);
  EXPECT_EQ(run.run.result.status, EFI_SUCCESS) << events_text(run);
  EXPECT_EQ(calls_text(run.run.record), expected);

  capsule_sim::Platform host;
  capsule_sim::RunResult result = host.run_entry(StandInEntry);
  EXPECT_EQ(result.status, EFI_SUCCESS);
  EXPECT_EQ(calls_text(host.record()), expected);
  // The PPI stays installed once the PEIM has returned, as the second interface.
  EXPECT_TRUE(host.ppi_installed({0x3C1A2F4E, 0x5B6D, 0x4E7F, {0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8}}));
}

TEST(MachineFoundation, APeimThatNeverReturnsIsEndedByTheWatchdog) {
  ScenarioRun run = boot({}, te_of(stand_in("never_returns")), 1000);
  EXPECT_EQ(run.machine.outcome, Outcome::did_not_return) << events_text(run);
  EXPECT_TRUE(run.run.dispatched.has_value());
  EXPECT_FALSE(run.run.returned);
}

// A PEIM that runs off its stack meets the unmapped guard page below it: at ring 3 the fault
// arrives on the harness's own stack, so it is the PEIM's page fault there, after what the
// run left, by an instruction of its image.
TEST(MachineFoundation, APeimThatExhaustsItsStackFaultsInTheGuardPageBelowIt) {
  ScenarioRun run = boot({}, te_of(stand_in("exhausts_stack")));
  ASSERT_EQ(run.machine.outcome, Outcome::faulted) << events_text(run);
  const auto *fault = std::get_if<capsule_machine::PageFault>(&run.machine.events.back());
  ASSERT_NE(fault, nullptr) << events_text(run);
  EXPECT_EQ(fault->address & ~0xFFFu, MACHINE_PEIM_STACK - 0x1000) << "in the guard page below the PEIM's stack";
  EXPECT_EQ(fault->error_code, 0x6u) << "a ring-3 write to a page not present";
  EXPECT_EQ(capsule_machine::flash_place(run.flash, fault->eip).substr(0, 6), ".text+");
  EXPECT_EQ(run.run.result.fault, fault->address);
  // What the run left, and the end of its records, come before the fault's record.
  EXPECT_TRUE(run.run.state_written && run.run.ended) << events_text(run);
  EXPECT_FALSE(run.run.problem) << *run.run.problem;
  const auto *end =
      std::get_if<capsule_machine::FoundationEvent>(&run.machine.events[run.machine.events.size() - 2]);
  ASSERT_NE(end, nullptr) << events_text(run);
  EXPECT_EQ(end->type, FOUNDATION_EVENT_END);
}

// A PEIM runs at ring 3: each way it reaches for what the firmware keeps for itself ends its
// run with the fault the processor makes of it, at its own instruction, and nothing else
// happens (the write to isa-debug-exit would have ended QEMU with the status it chose). A
// service is run only from its first byte, only for a PEIM whose stack is its stack, and from
// a notification only below the service that fired it, whose frames lie there.
TEST(MachineFoundation, APeimCannotReachTheFirmwaresRegistersPortsOrPages) {
  constexpr uint32_t kGeneralProtection = 13;
  constexpr uint32_t kUserRead = 0x5;    // present, read, ring 3
  constexpr uint32_t kUserWrite = 0x7;   // present, write, ring 3
  constexpr uint32_t kUserFetch = 0x15;  // present, ring 3, an instruction fetch
  struct Case {
    const char *name;
    EFI_BOOT_MODE way;
    std::optional<uint32_t> fault_at;  // a page fault there (0: a fetch in the boot block); none: a #GP
    uint32_t error_code;
  } cases[] = {
      {"write CR3", 0x100, std::nullopt, 0},
      {"write CR0", 0x101, std::nullopt, 0},
      {"write port 0xF4", 0x102, std::nullopt, 0},
      {"clear the interrupts flag", 0x103, std::nullopt, 0},
      {"read the IDT", 0x104, MACHINE_IDT, kUserRead},
      {"write the services table", 0x105, MACHINE_INTERFACES, kUserWrite},
      {"call into firmware code", 0x106, 0, kUserFetch},
      {"call a service off its stack", 0x107, 0, kUserFetch},
      {"call a service from a notification, above its caller", 0x108, 0, kUserFetch},
  };
  const std::vector<uint8_t> te = te_of(stand_in("reaches_for_the_firmware"));
  for (const Case &c : cases) {
    capsule_tool::Scenario scenario;
    scenario.boot_mode = c.way;
    ScenarioRun run = boot(scenario, te);
    ASSERT_EQ(run.machine.outcome, Outcome::faulted) << c.name << ": " << events_text(run);
    EXPECT_TRUE(run.run.state_written && run.run.ended) << c.name << ": " << events_text(run);
    EXPECT_FALSE(run.run.result.status.has_value()) << c.name;
    uint32_t eip = 0;
    if (!c.fault_at) {
      const auto *fault = std::get_if<capsule_machine::Exception>(&run.machine.events.back());
      ASSERT_NE(fault, nullptr) << c.name << ": " << events_text(run);
      EXPECT_EQ(fault->vector, kGeneralProtection) << c.name;
      EXPECT_EQ(fault->error_code, 0u) << c.name;
      eip = fault->eip;
    } else {
      const auto *fault = std::get_if<capsule_machine::PageFault>(&run.machine.events.back());
      ASSERT_NE(fault, nullptr) << c.name << ": " << events_text(run);
      EXPECT_EQ(fault->error_code, c.error_code) << c.name;
      EXPECT_EQ(run.run.result.fault, fault->address) << c.name;
      eip = fault->eip;
      if (*c.fault_at == 0) {
        // A fetch: the fault is at the instruction it would have run, the firmware's own.
        EXPECT_EQ(fault->eip, fault->address) << c.name;
        EXPECT_EQ(capsule_machine::flash_place(run.flash, fault->address), "the flash, outside the PEIM's image");
        continue;
      }
      EXPECT_EQ(fault->address, *c.fault_at) << c.name;
    }
    EXPECT_EQ(capsule_machine::flash_place(run.flash, eip).substr(0, 6), ".text+") << c.name;
  }
}

// Across a real reset, without -no-reboot: a first boot in an ordinary boot mode places the
// capsule and its list in RAM as an operating system would, leaves the warm-reset marker and
// resets through port 0xCF9; the boot after it maps the same frames without reading the pages
// again, and the flash-update boot mode needs both the marker and the variable in flash.
TEST(MachineFoundation, AcrossAWarmResetTheModuleTakesTheCapsuleFromRamThatSurvived) {
  struct Case {
    const char *name;
    bool reset_first;
    bool variable;
    unsigned warm_resets;
    EFI_BOOT_MODE boot_mode;
    size_t calls;
  } cases[] = {
      {"marker and variable", true, true, 1, BOOT_ON_FLASH_UPDATE, 9},
      {"variable without a reset", false, true, 0, BOOT_WITH_FULL_CONFIGURATION, 1},
      {"reset without the variable", true, false, 1, BOOT_WITH_FULL_CONFIGURATION, 1},
  };
  for (const Case &c : cases) {
    capsule_tool::Scenario scenario = single_block();
    if (!c.variable) scenario.variable.reset();
    ScenarioRun run = capsule_machine::run_scenario(
        scenario, te_of(CAPSULE_MACHINE_MODULE), read_bytes(CAPSULE_MACHINE_BOOT_BLOCK),
        {CAPSULE_MACHINE_QEMU, "", std::chrono::milliseconds(10000), 512, false, ""}, {true, c.reset_first});
    ASSERT_EQ(run.machine.outcome, Outcome::finished) << c.name << ": " << events_text(run);
    size_t boots = std::count_if(run.machine.events.begin(), run.machine.events.end(), [](const auto &record) {
      return std::holds_alternative<capsule_machine::Started>(record);
    });
    EXPECT_EQ(boots, c.warm_resets + 1) << c.name;
    EXPECT_EQ(run.run.warm_resets, c.warm_resets) << c.name;
    ASSERT_TRUE(run.run.boot_mode_chosen) << c.name;
    EXPECT_EQ(run.run.boot_mode_chosen->marker_found, c.reset_first) << c.name;
    EXPECT_EQ(run.run.boot_mode_chosen->variable_found, c.variable) << c.name;
    EXPECT_EQ(run.run.boot_mode_chosen->boot_mode, c.boot_mode) << c.name;
    // The list's page and the capsule's two, not read again after the reset.
    EXPECT_EQ(run.run.boot_mode_chosen->pages_kept, c.reset_first ? 3u : 0u) << c.name;
    const capsule_sim::RunTrace &record = run.run.record;
    EXPECT_EQ(record.calls.size(), c.calls) << c.name << ": " << events_text(run);
    EXPECT_EQ(run.run.result.status, EFI_SUCCESS) << c.name;
    if (c.boot_mode != BOOT_ON_FLASH_UPDATE) continue;
    // The copy was made from the pages the first boot placed, which RAM kept over the reset.
    ASSERT_EQ(record.copies.size(), 1u);
    EXPECT_EQ(record.copies[0].source, 0x103000u);
    std::vector<capsule_tool::Handoff> handoffs = capsule_tool::handoffs(record);
    ASSERT_EQ(handoffs.size(), 1u);
    ASSERT_TRUE(handoffs[0].first_bytes.has_value());
    EXPECT_EQ(std::memcmp(handoffs[0].first_bytes->data(), &EFI_CAPSULE_GUID, 16), 0);
    ASSERT_EQ(record.created_hobs.size(), 1u);
    EXPECT_EQ(record.created_hobs[0].capsule_length, 0x1001u);
  }
}

// Through the simulator: a scenario page the machine cannot give a frame of its own.
TEST(MachineFoundation, PagesInTheHarnessOrTheFlashAreRefusedBeforeABoot) {
  struct Case {
    const char *address;
    const char *words;
  } cases[] = {
      {"0x0FC00000", "page 0x0FC00000 lies in the test firmware's own memory"},
      {"0x0FE11000", "page 0x0FE11000 lies in the test firmware's own memory"},
      {"0xFFFE0000", "page 0xFFFE0000 lies in the flash"},
  };
  std::string path = std::filesystem::temp_directory_path() / ("machine_refused." + std::to_string(getpid()) + ".json");
  for (const Case &c : cases) {
    std::ofstream(path) << R"({"memory": [{"address": ")" << c.address << R"(", "bytes": "00"}]})";
    ProcessResult run = run_process({CAPSULE_HANDOFF_SIM, "--qemu", path});
    EXPECT_EQ(run.exit_status, 2) << c.address;
    EXPECT_NE(run.err.find(c.words), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
    EXPECT_TRUE(run.out.empty());
  }
  std::filesystem::remove(path);
}

// The report's status and its list of calls, from --json.
std::string status_and_calls(const std::string &json) {
  size_t status = json.find("\"status\": \"");
  size_t calls = json.find("\"calls\": [");
  if (status == std::string::npos || calls == std::string::npos) return "";
  return json.substr(status, 22) + json.substr(calls, json.find(']', calls) - calls);
}

// What the host answers and the emulated PC cannot hold is refused in one line before QEMU
// starts, naming the store's size; what it can hold is answered as the host answers it.
TEST(MachineFoundation, ScenariosAtTheMachinesLimitsAnswerAsTheHostOrAreRefusedBeforeABoot) {
  std::filesystem::path work =
      std::filesystem::temp_directory_path() / ("machine_limits." + std::to_string(getpid()));
  std::filesystem::create_directories(work);
  write_file(work / "update.vss",
             flash::variable_store(0x200, {{u"CapsuleUpdateData", EFI_CAPSULE_VENDOR_GUID, 7,
                                                           capsule_tool::update_variable(0x102000)}}));
  write_file(work / "large.vss", flash::variable_store(0x10000, {}));
  const std::string capsule = R"({"address": "0x102000", "descriptors": [["0x1001", "0x103000"], [0, 0]]},
                                 {"address": "0x103000", "capsule": {}})";
  // A page in every 4 MiB region that the host and the machine both leave to scenarios: each
  // needs a page table of its own.
  std::string spread;
  for (uint64_t region = 0; region < 0x100000000; region += 0x400000) {
    uint64_t page = region + 0x1000;
    if (region == MACHINE_HARNESS_BASE || (region >= 0x10000000 && region < 0x20000000) || region >= 0xFF000000) {
      continue;
    }
    spread += R"(, {"address": ")" + capsule_sim::hex32(page) + R"(", "bytes": "5A"})";
  }
  struct Case {
    const char *name;
    std::string scenario;
    const char *refused;  // the emulated PC's one line, or nothing: it answers as the host
  } cases[] = {
      {"a variable larger than the store", R"({"variable": {"bytes": ")" + std::string(140000, '0') + R"("}})",
       "its variable of 70000 bytes does not fit: the emulated PC's variable store holds 0x00007FB8 bytes"},
      {"a store larger than the machine's", R"({"variable_store": "large.vss"})",
       "its variable store of 0x00010000 bytes does not fit: the emulated PC's variable store holds 0x00007FB8"},
      {"a variable and a store", R"({"memory": [)" + capsule + R"(], "variable": "0x102000", "variable_store": "update.vss"})",
       nullptr},
      {"the variable from the scenario's store", R"({"memory": [)" + capsule + R"(], "variable_store": "update.vss"})",
       nullptr},
      {"a page in every region", R"({"memory": [)" + capsule + spread + R"(], "variable": "0x102000"})", nullptr},
  };
  for (const Case &c : cases) {
    std::string path = (work / "scenario.json").string();
    std::ofstream(path) << c.scenario;
    ProcessResult host = run_process({CAPSULE_HANDOFF_SIM, "--json", path});
    ProcessResult machine = run_process({CAPSULE_HANDOFF_SIM, "--json", "--qemu", path});
    if (c.refused != nullptr) {
      EXPECT_EQ(machine.exit_status, 2) << c.name;
      EXPECT_NE(machine.err.find(c.refused), std::string::npos) << c.name << ": " << machine.err;
      EXPECT_EQ(machine.err.find('\n'), machine.err.size() - 1) << "one line: " << machine.err;
      EXPECT_TRUE(machine.out.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(host.exit_status, 0) << c.name << ": " << host.err;
    EXPECT_EQ(machine.exit_status, 0) << c.name << ": " << machine.err;
    EXPECT_NE(host.out.find("\"HandleCapsule\""), std::string::npos) << c.name << ": " << host.out;
    EXPECT_EQ(status_and_calls(machine.out), status_and_calls(host.out)) << c.name;
  }
  std::filesystem::remove_all(work);
}

// A data block over memory the platform keeps for itself. The host faults on it; so does the
// emulated PC, where the module runs at ring 3, at the same address, for the test firmware's
// GDT, its page tables, its IDT and the Foundation's data, and "Why" names where the read was.
// Of the firmware's own pages a PEIM reads only a few, the services pointer's among them:
// there the module reads zeros, and "Why" says whose page it was. A read of placed memory or of nothing is told
// apart from both. The flash below the boot block a PEIM reads there too: the module copies the
// store's unit at the flash's base, and the report's walk reads the same bytes (the suite
// compares it with a host run that has that flash, block_over_flash).
TEST(MachineFoundation, ADataBlockOverThePlatformsOwnMemoryFaultsAsOnTheHost) {
  std::string path =
      std::filesystem::temp_directory_path() / ("machine_own_memory." + std::to_string(getpid()) + ".json");
  const std::string own = ", in the test firmware's own memory (0x0FC00000-0x0FFFFFFF), where the scenario placed nothing";
  struct Case {
    uint32_t block;
    bool read_on_machine;
    std::string machine_why;  // after "Why: the module read ADDRESS" for a fault
  } cases[] = {
      {MACHINE_GDT, false, own},
      {MACHINE_PAGE_DIRECTORY_POINTERS, false, own},
      {MACHINE_PAGE_DIRECTORIES + 0x800, false, own},
      {MACHINE_HARNESS_TABLES + 0x800, false, own},
      {MACHINE_IDT, false, own},
      {MACHINE_FOUNDATION_DATA, false, own},
      {MACHINE_SERVICES_POINTER_PAGE, true,
       "Why: the descriptor list is rejected: the first capsule header at 0x0FD16000 lies in the page of the PEI "
       "services pointer (0x0FD16000-0x0FD16FFF), where the scenario placed nothing, which a PEIM may read on the "
       "emulated PC"},
      {0x10000000, false, ", in the pages AllocatePages hands out (0x10000000-0x1FFFFFFF), where the scenario placed"},
      {0x00109000, false, ", where nothing was placed"},
      {0xFFFD0000, true,
       "  0x00102000  data block of 0x1000 bytes at 0xFFFD0000, capsule 00000000-0000-0000-0000-000000000000 flags "
       "0x4C8B7696\n  0x00102010  end\n  1 data block, 0x1000 bytes in all\n\nStatus codes: none\nLeft behind:\n"
       "  pages     1 of memory type 6 (EfiRuntimeServicesData) at 0x1FFFF000\n"
       "  copy      0x1000 bytes from 0xFFFD0000 to 0x1FFFF000\n"},
  };
  auto fault_of = [](const std::string &out) {
    const std::string result = "Result: the run faulted at ";
    size_t at = out.find(result);
    return at == std::string::npos ? std::string() : out.substr(at + result.size(), 10);
  };
  for (const Case &c : cases) {
    const std::string name = capsule_sim::hex32(c.block);
    // One page's worth: a whole page of the firmware's own memory read, but no more.
    std::ofstream(path) << R"({"memory": [{"address": "0x102000", "descriptors": [["0x1000", ")" << name
                        << R"("], [0, 0]]}], "variable": "0x102000", "guarded": true})";
    ProcessResult host = run_process({CAPSULE_HANDOFF_SIM, path});
    ProcessResult machine = run_process({CAPSULE_HANDOFF_SIM, "--qemu", path});
    std::string fault = fault_of(host.out);
    ASSERT_EQ(fault.substr(0, 7), name.substr(0, 7)) << name << ": " << host.out;
    EXPECT_EQ(host.exit_status, 1) << name;
    EXPECT_EQ(machine.exit_status, 1) << name << ": " << machine.err;
    if (c.read_on_machine) {
      EXPECT_EQ(fault_of(machine.out), "") << name << ": " << machine.out;
      EXPECT_NE(machine.out.find(c.machine_why), std::string::npos) << name << ": " << machine.out;
    } else {
      EXPECT_EQ(fault_of(machine.out), fault) << name << ": " << machine.out;
      EXPECT_NE(machine.out.find("Why: the module read " + fault + c.machine_why), std::string::npos)
          << name << ": " << machine.out;
    }
  }
  std::filesystem::remove(path);
}

// A list that runs into unplaced memory faults on the same page as on the host, by an
// instruction of the module's image.
TEST(MachineFoundation, AListIntoUnplacedMemoryFaultsOnTheHostsPage) {
  std::string scenario = std::string(CAPSULE_SCENARIOS) + "/guarded_fault.json";
  ProcessResult host = run_process({CAPSULE_HANDOFF_SIM, "--json", scenario});
  ProcessResult machine = run_process({CAPSULE_HANDOFF_SIM, "--json", "--qemu", scenario});
  EXPECT_EQ(host.exit_status, 1);
  EXPECT_EQ(machine.exit_status, 1);
  auto fault_of = [](const std::string &out) {
    size_t at = out.find("\"fault\": \"");
    return at == std::string::npos ? std::string() : out.substr(at + 10, 10);
  };
  ASSERT_FALSE(fault_of(host.out).empty()) << host.out;
  EXPECT_EQ(fault_of(machine.out).substr(0, 7), fault_of(host.out).substr(0, 7)) << machine.out;
  EXPECT_NE(machine.out.find("\"place\": \".text+"), std::string::npos) << machine.out;
}

}  // namespace
}  // namespace capsule_test
