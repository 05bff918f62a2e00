// Hostile stand-in PEIMs on the emulated PC (built only for these tests): every way the
// processor offers ring 3 to reach a more privileged ring ends as a fault the run reports, at
// the PEIM's own instruction, with page 0 placed (where the reset-state LDT would lie) and not.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>

#include "flash/pe_coff_writer.h"
#include "qemu/machine_scenario.h"

namespace capsule_test {
namespace {

using capsule_machine::Outcome;
using capsule_machine::ScenarioRun;

std::vector<uint8_t> read_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> stand_in_te(const std::string &name) {
  return flash::pe32_to_te(read_bytes(std::string(CAPSULE_MACHINE_STAND_INS) + "/" + name + ".efi"));
}

ScenarioRun boot(const capsule_tool::Scenario &scenario, const std::vector<uint8_t> &te) {
  capsule_machine::RunOptions options;
  options.qemu = CAPSULE_MACHINE_QEMU;
  options.timeout = std::chrono::milliseconds(10000);
  return capsule_machine::run_scenario(scenario, te, read_bytes(CAPSULE_MACHINE_BOOT_BLOCK), options);
}

std::string records_text(const ScenarioRun &run) {
  std::string text = capsule_machine::outcome_text(run.machine, {});
  for (const capsule_machine::Record &record : run.machine.records) text += "\n  " + capsule_machine::describe(record);
  return text;
}

constexpr uint32_t kInvalidOpcode = 6;
constexpr uint32_t kGeneralProtection = 13;
constexpr uint32_t kPageFault = 14;

// Each way of tests/machine_peims/changes_privilege, by the boot mode that picks it, and the
// exception it must end in; the error code of a #GP names the selector or the gate refused
// (the IDT's gates as vector * 8 + 2).
struct PrivilegeCase {
  const char *name;
  EFI_BOOT_MODE way;
  uint32_t vector;
  uint32_t error_code;
};

const PrivilegeCase kPrivilegeCases[] = {
    {"a call gate at linear 0 through the LDT", 0x100, kGeneralProtection, 0x0004},
    {"DS from the LDT", 0x101, kGeneralProtection, 0x0004},
    {"a far call to the ring-0 code selector", 0x102, kGeneralProtection, 0x0008},
    {"a far call to the main TSS", 0x103, kGeneralProtection, 0x0018},
    {"INT 8, the double fault's task gate", 0x104, kGeneralProtection, 8 * 8 + 2},
    {"INT 14, an interrupt gate", 0x105, kGeneralProtection, 14 * 8 + 2},
    {"a far return to ring 0", 0x106, kGeneralProtection, 0x0008},
    {"IRET to ring 0", 0x107, kGeneralProtection, 0x0008},
    {"DS with the ring-0 data selector", 0x108, kGeneralProtection, 0x0010},
    {"SYSENTER with SYSENTER_CS never set", 0x109, kGeneralProtection, 0},
    {"SYSCALL", 0x10A, kInvalidOpcode, 0},
};

TEST(MachineHostile, NoWayFromRing3ReachesRing0) {
  const std::vector<uint8_t> te = stand_in_te("changes_privilege");
  for (bool page_0 : {true, false}) {
    for (const PrivilegeCase &c : kPrivilegeCases) {
      const std::string name = std::string(c.name) + (page_0 ? ", page 0 placed" : ", page 0 not placed");
      capsule_tool::Scenario scenario;
      scenario.boot_mode = c.way;
      if (page_0) scenario.memory = {{0, std::vector<uint8_t>(EFI_PAGE_SIZE, 0)}};
      ScenarioRun run = boot(scenario, te);
      ASSERT_EQ(run.machine.outcome, Outcome::faulted) << name << ": " << records_text(run);
      EXPECT_FALSE(run.run.result.status.has_value()) << name << ": returned " << *run.run.result.status;
      EXPECT_TRUE(run.run.state_written && run.run.ended) << name << ": " << records_text(run);
      uint32_t eip = 0;
      if (c.way == 0x100 && !page_0) {
        // The gate cannot be written where nothing was placed: a ring-3 write, not present.
        const auto *fault = std::get_if<capsule_machine::PageFault>(&run.machine.records.back());
        if (fault == nullptr) {
          ADD_FAILURE() << name << ": " << records_text(run);
          continue;
        }
        EXPECT_EQ(fault->address, 0u) << name;
        EXPECT_EQ(fault->error_code, 0x6u) << name;
        eip = fault->eip;
      } else {
        const auto *fault = std::get_if<capsule_machine::Exception>(&run.machine.records.back());
        if (fault == nullptr) {
          ADD_FAILURE() << name << ": " << records_text(run);
          continue;
        }
        EXPECT_EQ(fault->vector, c.vector) << name;
        EXPECT_NE(fault->vector, kPageFault) << name;
        EXPECT_EQ(fault->error_code, c.error_code) << name;
        eip = fault->eip;
      }
      EXPECT_EQ(capsule_machine::flash_place(run.flash, eip).substr(0, 6), ".text+") << name;
    }
  }
}

// What a service uses on a PEIM's behalf is bounded, and reaching the bound is the PEIM's
// fault: notifications that reinstall their PPI without end fault at the service called from
// above the call that fired them, or, with the stack growing, at the notification past 32 nested
// calls; a service called from the stack's top 4 or 8 bytes, given no services pointer, faults
// at the service. Every record before the fault is kept, and QEMU ends as for any fault.
TEST(MachineHostile, NestingAndTheStacksTopBytesEndAsTheCallsFault) {
  struct Case {
    const char *name;
    EFI_BOOT_MODE way;
    uint32_t error_code;  // of the page fault at the function called
    size_t calls;         // the records of the calls before it
  } cases[] = {
      {"reinstalling at one place", 0x100, 0x5, 4},
      {"reinstalling, the stack growing", 0x101, 0x0, 34},
      {"a service from the top 4 bytes", 0x102, 0x5, 1},
      {"a service from the top 8 bytes", 0x103, 0x5, 1},
  };
  const std::vector<uint8_t> te = stand_in_te("nests_services");
  for (const Case &c : cases) {
    capsule_tool::Scenario scenario;
    scenario.boot_mode = c.way;
    ScenarioRun run = boot(scenario, te);
    ASSERT_EQ(run.machine.outcome, Outcome::faulted) << c.name << ": " << records_text(run);
    EXPECT_TRUE(run.run.state_written && run.run.ended) << c.name << ": " << records_text(run);
    EXPECT_FALSE(run.run.problem) << c.name << ": " << *run.run.problem;
    const auto *fault = std::get_if<capsule_machine::PageFault>(&run.machine.records.back());
    if (fault == nullptr) {
      ADD_FAILURE() << c.name << ": " << records_text(run);
      continue;
    }
    EXPECT_EQ(fault->error_code, c.error_code) << c.name;
    EXPECT_EQ(run.run.result.fault, fault->address) << c.name;
    EXPECT_EQ(run.run.record.calls.size(), c.calls) << c.name << ": " << records_text(run);
  }
}

}  // namespace
}  // namespace capsule_test
