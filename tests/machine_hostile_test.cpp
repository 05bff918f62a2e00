// Hostile stand-in PEIMs on the emulated PC (built only for these tests): every way the
// processor offers ring 3 to reach a more privileged ring ends as a fault the run reports, at
// the PEIM's own instruction, with page 0 placed (where the reset-state LDT would lie) and not;
// what a service uses on a PEIM's behalf is bounded; and every fault is reported in its own
// words, code written to what a PEIM may write among them.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>

#include "flash/pe_coff_writer.h"
#include "machine/memory_layout.h"
#include "qemu/machine_scenario.h"
#include "report/report.h"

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

std::string events_text(const ScenarioRun &run) {
  std::string text = capsule_machine::outcome_text(run.machine, {});
  for (const capsule_machine::Event &record : run.machine.events) text += "\n  " + capsule_machine::describe(record);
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
      ASSERT_EQ(run.machine.outcome, Outcome::faulted) << name << ": " << events_text(run);
      EXPECT_FALSE(run.run.result.status.has_value()) << name << ": returned " << *run.run.result.status;
      EXPECT_TRUE(run.run.state_written && run.run.ended) << name << ": " << events_text(run);
      uint32_t eip = 0;
      if (c.way == 0x100 && !page_0) {
        // The gate cannot be written where nothing was placed: a ring-3 write, not present.
        const auto *fault = std::get_if<capsule_machine::PageFault>(&run.machine.events.back());
        if (fault == nullptr) {
          ADD_FAILURE() << name << ": " << events_text(run);
          continue;
        }
        EXPECT_EQ(fault->address, 0u) << name;
        EXPECT_EQ(fault->error_code, 0x6u) << name;
        eip = fault->eip;
      } else {
        const auto *fault = std::get_if<capsule_machine::Exception>(&run.machine.events.back());
        if (fault == nullptr) {
          ADD_FAILURE() << name << ": " << events_text(run);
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

// The report of a run on the emulated PC, as the simulator's --qemu makes it.
capsule_tool::RunReport report_of(const ScenarioRun &run) {
  capsule_tool::RunReport report;
  report.source = "stand-in";
  report.on_machine = true;
  report.record = &run.run.record;
  report.result = run.run.result;
  if (report.result.fault_instruction) {
    auto eip = static_cast<uint32_t>(*report.result.fault_instruction);
    report.fault_instruction = capsule_tool::CodePlace{eip, capsule_machine::flash_place(run.flash, eip), true};
  }
  return report;
}

// What a service uses on a PEIM's behalf is bounded, and reaching the bound is the PEIM's
// fault: notifications that reinstall their PPI without end fault at the service called from
// above the call that fired them, or, with the stack growing, at the notification past 32 nested
// calls, each report naming the bound in the words the 32-bit process gives
// (tests/image_run/confined_run_check.cpp); a service called from the stack's top 4 or 8
// bytes, given no services pointer, faults at the service, at no bound. Every record before the
// fault is kept, and QEMU ends as for any fault.
TEST(MachineHostile, NestingAndTheStacksTopBytesEndAsTheCallsFault) {
  struct Case {
    const char *name;
    EFI_BOOT_MODE way;
    uint32_t error_code;  // of the page fault at the function called: a fetch by ring 3
    size_t calls;         // the records of the calls before it
    const char *bound;    // the bound's name in JSON, none for a fault at no bound
    const char *words;    // the start of the bound's words
  } cases[] = {
      {"reinstalling at one place", 0x100, 0x15, 4, "service_frames",
       "a notification called a service with its stack pointer above where the service that fired it was called"},
      {"reinstalling, the stack growing", 0x101, 0x14, 34, "call_nesting", "calls into the PEIM nested 32 deep"},
      {"a service from the top 4 bytes", 0x102, 0x15, 1, nullptr, nullptr},
      {"a service from the top 8 bytes", 0x103, 0x15, 1, nullptr, nullptr},
      // Each service's frames would lie below the PEIM's call, on a board on its own stack: a
      // call with too little of it left is a write to the guard page below it, not a double
      // fault of the harness.
      {"a service at every level of a recursion", 0x104, 0x6, 1194, nullptr, nullptr},
  };
  const std::vector<uint8_t> te = stand_in_te("nests_services");
  for (const Case &c : cases) {
    capsule_tool::Scenario scenario;
    scenario.boot_mode = c.way;
    ScenarioRun run = boot(scenario, te);
    ASSERT_EQ(run.machine.outcome, Outcome::faulted) << c.name << ": " << events_text(run);
    EXPECT_TRUE(run.run.state_written && run.run.ended) << c.name << ": " << events_text(run);
    EXPECT_FALSE(run.run.problem) << c.name << ": " << *run.run.problem;
    const auto *fault = std::get_if<capsule_machine::PageFault>(&run.machine.events.back());
    if (fault == nullptr) {
      ADD_FAILURE() << c.name << ": " << events_text(run);
      continue;
    }
    EXPECT_EQ(fault->error_code, c.error_code) << c.name;
    EXPECT_EQ(run.run.result.fault, fault->address) << c.name;
    if (c.error_code == 0x6) {
      EXPECT_EQ(fault->address & ~0xFFFu, MACHINE_PEIM_STACK - 0x1000) << c.name << ": the guard page";
    }
    EXPECT_EQ(run.run.record.calls.size(), c.calls) << c.name << ": " << events_text(run);
    ASSERT_TRUE(run.run.result.stack_bytes) << c.name;
    EXPECT_LT(*run.run.result.stack_bytes, MACHINE_PEIM_STACK_SIZE) << c.name << ": the PEIM's own depth";
    capsule_tool::RunReport report = report_of(run);
    const auto json = capsule_tool::json_report(report);
    const std::string text = capsule_tool::text_report(report);
    if (c.bound == nullptr) {
      EXPECT_TRUE(json["bound"].is_null()) << c.name << ": " << json["bound"].dump();
      EXPECT_EQ(text.find("at a bound"), std::string::npos) << c.name << ":\n" << text;
      continue;
    }
    EXPECT_EQ(json["bound"]["name"], c.bound) << c.name;
    const std::string words = json["bound"]["words"].get<std::string>();
    EXPECT_EQ(words.rfind(c.words, 0), 0u) << c.name << ": " << words;
    EXPECT_NE(text.find(", at a bound: " + words + "\n"), std::string::npos) << c.name << ":\n" << text;
    EXPECT_NE(text.find("Why: the PEIM reached a bound"), std::string::npos) << c.name << ":\n" << text;
  }
}

// QEMU's TCG checks no alignment, even with CR0.AM set (measured on QEMU 7.2; the test
// firmware leaves it clear): a misaligned read with EFLAGS.AC set at ring 3 reads, where the
// 32-bit process stops with an #AC. The stand-in returns the bytes it read.
TEST(MachineHostile, TheEmulatedPcRaisesNoAlignmentCheck) {
  capsule_tool::Scenario scenario;
  scenario.boot_mode = 0x101;
  ScenarioRun run = boot(scenario, stand_in_te("raises_exceptions"));
  ASSERT_EQ(run.machine.outcome, Outcome::finished) << events_text(run);
  EXPECT_EQ(run.run.result.status, 0x88112233u);
}

// Every fault in its own words, the exception that made it named, in text and JSON: a page
// fault with its address and access from its error code (a write to the PEIM's own data in
// flash is a write, not a read; a call into data is an instruction fetch), and an exception with no address (a #GP, a #UD) the whole report, what the run left
// included, as a page fault gives it.
TEST(MachineHostile, EveryFaultIsReportedInItsOwnWords) {
  struct Case {
    const char *name;
    const char *stand_in;
    EFI_BOOT_MODE way;
    const char *result;  // the Result line's start
    const char *why;     // and the Why line's
    const char *exception;
    const char *access;  // the JSON's, or none
  } cases[] = {
      {"a write to its own data", "writes_own_data", BOOT_ON_FLASH_UPDATE, "Result: the run faulted at 0xFFF",
       "Why: the module wrote 0xFFF", "#PF (page fault)", "a write"},
      {"a read of the IDT", "reaches_for_the_firmware", 0x104, "Result: the run faulted at 0x0FD17000",
       "Why: the module read 0x0FD17000", "#PF (page fault)", "a read"},
      {"a call into firmware code", "reaches_for_the_firmware", 0x106, "Result: the run faulted at 0xFFF",
       "Why: the module ran code at 0xFFF", "#PF (page fault)", "an instruction fetch"},
      {"a write to CR3", "reaches_for_the_firmware", 0x100,
       "Result: the run faulted with #GP (general protection), error code 0x00000000, raised by the instruction at ",
       "Why: the processor raised #GP (general protection)", "#GP (general protection)", nullptr},
      {"a divide by zero", "raises_exceptions", 0x100,
       "Result: the run faulted with #DE (divide error), error code 0x00000000, raised by the instruction at ",
       "Why: the processor raised #DE (divide error)", "#DE (divide error)", nullptr},
      {"INT3, through a DPL 0 gate", "raises_exceptions", 0x102,
       "Result: the run faulted with #GP (general protection), error code 0x0000001A, raised by the instruction at ",
       "Why: the processor raised #GP (general protection)", "#GP (general protection)", nullptr},
      {"UD2", "raises_exceptions", 0x103,
       "Result: the run faulted with #UD (invalid opcode), error code 0x00000000, raised by the instruction at ",
       "Why: the processor raised #UD (invalid opcode)", "#UD (invalid opcode)", nullptr},
      {"SYSCALL", "changes_privilege", 0x10A,
       "Result: the run faulted with #UD (invalid opcode), error code 0x00000000, raised by the instruction at ",
       "Why: the processor raised #UD (invalid opcode)", "#UD (invalid opcode)", nullptr},
      // Nothing a PEIM may write holds code: a call into what it wrote faults at the first byte,
      // at the address the 32-bit process faults at (its stack lies elsewhere there).
      {"code written to its stack", "runs_written_code", 0x100, "Result: the run faulted at 0x0FE50F",
       "Why: the module ran code at 0x0FE50F", "#PF (page fault)", "an instruction fetch"},
      {"code written to a HOB it created", "runs_written_code", 0x101,
       "Result: the run faulted at 0x0FF00040 (guarded memory), by the instruction at 0x0FF00040 (outside the "
       "flash), an instruction fetch\n",
       "Why: the module ran code at 0x0FF00040", "#PF (page fault)", "an instruction fetch"},
      {"code written to pool", "runs_written_code", 0x102, "Result: the run faulted at 0x0FF00040 (guarded memory)",
       "Why: the module ran code at 0x0FF00040", "#PF (page fault)", "an instruction fetch"},
      {"code written to pages it allocated", "runs_written_code", 0x103,
       "Result: the run faulted at 0x1FFFF000 (guarded memory)", "Why: the module ran code at 0x1FFFF000",
       "#PF (page fault)", "an instruction fetch"},
  };
  for (const Case &c : cases) {
    capsule_tool::Scenario scenario;
    scenario.boot_mode = c.way;
    ScenarioRun run = boot(scenario, stand_in_te(c.stand_in));
    ASSERT_EQ(run.machine.outcome, Outcome::faulted) << c.name << ": " << events_text(run);
    ASSERT_TRUE(run.run.result.fault_exception) << c.name;
    capsule_tool::RunReport report = report_of(run);
    const std::string text = capsule_tool::text_report(report);
    EXPECT_NE(text.find(c.result), std::string::npos) << c.name << ":\n" << text;
    EXPECT_NE(text.find(c.why), std::string::npos) << c.name << ":\n" << text;
    EXPECT_NE(text.find("Boot mode after: "), std::string::npos) << c.name << ": what the run left:\n" << text;
    const auto json = capsule_tool::json_report(report);
    EXPECT_EQ(json["exception"]["name"], c.exception) << c.name;
    EXPECT_EQ(json["exception"]["access"], c.access ? nlohmann::ordered_json(c.access) : nlohmann::ordered_json())
        << c.name;
    EXPECT_TRUE(json["fault_instruction"]["place"].get<std::string>().rfind(".text+", 0) == 0 ||
                std::string(c.stand_in) != "changes_privilege")
        << c.name << ": " << json["fault_instruction"].dump();
    EXPECT_TRUE(json["status"].is_null()) << c.name;
  }
}

}  // namespace
}  // namespace capsule_test
