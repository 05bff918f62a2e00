// The emulated-PC test firmware (a test harness) booted under qemu-system-i386: paging as the
// guard (placed pages read back, page 0 and the top page included; unplaced pages, writes to
// flash and a lost stack reported), its refusals, and machine-run's exit statuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "machine/memory_layout.h"
#include "process.h"
#include "records/guid.h"
#include "qemu/machine_input.h"
#include "qemu/machine_runner.h"

namespace {

using namespace capsule_machine;

// The caller gets a fresh copy, so a test can change one field (memory size, QEMU path) without
// touching the others. The 30 s default bounds a boot that should end by itself; tests that expect
// a hang pass a much shorter time.
RunOptions options(std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) {
  RunOptions run;
  run.qemu = CAPSULE_MACHINE_QEMU;
  run.bios = CAPSULE_MACHINE_BIOS;
  run.timeout = timeout;
  return run;
}

// Encodes and runs without calling check_input, so an input the host would refuse still reaches
// the firmware; MachineRefusal depends on that. A QEMU that cannot be started comes out as a
// RunError, not as a MachineRun.
MachineRun boot(const MachineInput &input, RunOptions run = options()) { return run_machine(run, encode_input(input)); }

// Byte i is (i * 7 + seed) mod 256: seed 1 gives 1, 8, 15 and so on. Two seeds below 256 differ at
// every offset, so a page that reads back another page's bytes cannot pass for the right one.
std::vector<uint8_t> pattern(uint32_t seed) {
  std::vector<uint8_t> bytes(kPageSize);
  for (uint32_t i = 0; i < kPageSize; i++) bytes[i] = static_cast<uint8_t>(i * 7 + seed);
  return bytes;
}

template <typename T>
std::vector<T> events_of(const MachineRun &run) {
  std::vector<T> found;
  for (const Event &record : run.events) {
    if (const T *typed = std::get_if<T>(&record)) found.push_back(*typed);
  }
  return found;
}

GuardOn guard_of(const MachineRun &run) {
  auto guard = events_of<GuardOn>(run);
  return guard.empty() ? GuardOn{} : guard.front();
}

std::string shown(const MachineRun &run) {
  std::string text = "outcome " + outcome_text(run, options()) + ":";
  for (const Event &record : run.events) text += "\n  " + describe(record);
  return text;
}

TEST(Machine, BootsWithNothingPlaced) {
  MachineRun run = boot(MachineInput{});
  ASSERT_EQ(run.outcome, Outcome::finished) << shown(run);
  ASSERT_EQ(run.events.size(), 3u) << shown(run);
  EXPECT_TRUE(std::holds_alternative<Started>(run.events[0]));
  EXPECT_EQ(std::get<Started>(run.events[0]).version, MACHINE_PROTOCOL_VERSION);
  EXPECT_TRUE(std::holds_alternative<GuardOn>(run.events[1]));
  EXPECT_TRUE(std::holds_alternative<Finished>(run.events[2]));
  // Two page tables for the harness's own memory (2 MiB each) and one for the flash.
  EXPECT_EQ(guard_of(run).pages_placed, 0u);
  EXPECT_EQ(guard_of(run).page_tables, 3u);
}

// Every page reads back its own bytes, page 0 and the top page among them; the flash page
// below the top page is still the flash, read-only as it is.
TEST(Machine, PlacedPagesReadBack) {
  const std::vector<uint32_t> pages = {0x00000000, 0x00001000, 0x000A0000, 0x0FBFF000,
                                       0x10000000, 0x1FFFE000, 0x80000000, MACHINE_TOP_PAGE};
  MachineInput input;
  for (uint32_t i = 0; i < pages.size(); i++) {
    input.place(pages[i], pattern(i));
    input.probes.push_back({ProbeKind::read, pages[i], kPageSize});
  }
  input.probes.push_back({ProbeKind::read, MACHINE_TOP_PAGE - kPageSize, kPageSize});
  MachineRun run = boot(input);
  ASSERT_EQ(run.outcome, Outcome::finished) << shown(run);
  EXPECT_EQ(guard_of(run).pages_placed, pages.size());
  auto reads = events_of<BytesRead>(run);
  ASSERT_EQ(reads.size(), pages.size() + 1);
  for (uint32_t i = 0; i < pages.size(); i++) {
    EXPECT_EQ(reads[i].address, pages[i]);
    EXPECT_EQ(reads[i].bytes, pattern(i)) << "page " << std::hex << pages[i];
  }
  std::ifstream image(CAPSULE_MACHINE_BIOS, std::ios::binary);
  std::vector<uint8_t> bios{std::istreambuf_iterator<char>(image), std::istreambuf_iterator<char>()};
  ASSERT_EQ(bios.size(), 0x10000u);
  EXPECT_EQ(reads.back().bytes, std::vector<uint8_t>(bios.end() - 2 * kPageSize, bios.end() - kPageSize));
}

// Runs of pages that hold the same bytes go as one page each and read back whole, page by page,
// beside the pages around them: a run of six and one of four, a page that differs between
// them, and a run of three, too short to go as one.
TEST(Machine, RepeatedPagesReadBack) {
  struct Run {
    uint32_t pages;
    uint32_t pattern;
  } runs[] = {{6, 1}, {1, 2}, {4, 3}, {3, 4}};
  MachineInput input;
  std::vector<std::pair<uint32_t, uint32_t>> placed;  // page, its pattern
  uint32_t page = 0x00400000;
  for (const Run &run : runs) {
    for (uint32_t index = 0; index < run.pages; ++index, page += kPageSize) {
      input.place(page, pattern(run.pattern));
      input.probes.push_back({ProbeKind::read, page, kPageSize});
      placed.push_back({page, run.pattern});
    }
  }
  // Six pages of bytes in the input, not fourteen: the page between the runs, the run of three,
  // and one page for each longer run.
  EXPECT_LT(capsule_machine::encode_input(input).size(), 7 * kPageSize);
  MachineRun run = boot(input);
  ASSERT_EQ(run.outcome, Outcome::finished) << shown(run);
  EXPECT_EQ(guard_of(run).pages_placed, placed.size());
  auto reads = events_of<BytesRead>(run);
  ASSERT_EQ(reads.size(), placed.size());
  for (size_t index = 0; index < placed.size(); ++index) {
    EXPECT_EQ(reads[index].address, placed[index].first);
    EXPECT_EQ(reads[index].bytes, pattern(placed[index].second)) << "page " << std::hex << placed[index].first;
  }
}

// The probe instruction a fault's EIP must name.
enum class At { read_probe, write_probe, push_probe };

// The firmware reports where its probe instructions lie in the GuardOn record, so the expected EIP
// follows the firmware as built and no address is fixed here. The 0 after the switch is for a
// value outside the enumeration, and the caller's check for zero catches it.
uint32_t eip_of(const GuardOn &guard, At at) {
  switch (at) {
    case At::read_probe:
      return guard.read_probe_eip;
    case At::write_probe:
      return guard.write_probe_eip;
    case At::push_probe:
      return guard.push_probe_eip;
  }
  return 0;
}

// One probe that must fault. double_fault selects the record type that is expected; error_code is
// compared for a page fault alone, so the double-fault rows leave it 0.
struct FaultCase {
  const char *name;
  std::vector<uint32_t> placed;  // pages placed
  Probe probe;
  bool double_fault;
  uint32_t address;     // CR2
  // Bit 0 is set when the page was present and bit 1 when the access was a write: 0 is a read of
  // an unmapped page, 2 a write to one, and 3 a write to a page mapped read-only.
  uint32_t error_code;  // of a page fault
  At at;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const FaultCase &c, std::ostream *out) { *out << c.name; }

class MachineFault : public testing::TestWithParam<FaultCase> {};

TEST_P(MachineFault, IsReportedWithItsAddressAndInstruction) {
  const FaultCase &c = GetParam();
  MachineInput input;
  for (uint32_t page : c.placed) input.place(page, pattern(1));
  // A read that would be reported, had the run gone on after the fault.
  input.place(0x1000, pattern(1));
  input.probes = {c.probe, {ProbeKind::read, 0x1000, 1}};
  MachineRun run = boot(input);
  ASSERT_EQ(run.outcome, Outcome::faulted) << shown(run);
  uint32_t eip = eip_of(guard_of(run), c.at);
  ASSERT_NE(eip, 0u);
  EXPECT_TRUE(events_of<BytesRead>(run).empty()) << shown(run);
  if (c.double_fault) {
    auto faults = events_of<DoubleFault>(run);
    ASSERT_EQ(faults.size(), 1u) << shown(run);
    EXPECT_EQ(faults[0].eip, eip);
    EXPECT_EQ(faults[0].esp, c.probe.address);
    EXPECT_EQ(faults[0].cr2, c.address);
  } else {
    auto faults = events_of<PageFault>(run);
    ASSERT_EQ(faults.size(), 1u) << shown(run);
    EXPECT_EQ(faults[0].address, c.address);
    EXPECT_EQ(faults[0].error_code, c.error_code);
    EXPECT_EQ(faults[0].eip, eip);
  }
}

// Error codes follow from the mapping: 0xFFFF8123 is in the mapped, read-only flash and gives 3,
// while 0x7000 is unmapped and gives 2. 0xFFFEFFFF is the last byte below the 64 KiB flash. The
// case names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Guard, MachineFault,
    testing::Values(
        FaultCase{"read_unplaced", {}, {ProbeKind::read, 0x5000, 1}, false, 0x5000, 0, At::read_probe},
        // Two bytes from the last byte of a placed page: the second is on the next page.
        FaultCase{"read_past_placed", {0x2000}, {ProbeKind::read, 0x2FFF, 2}, false, 0x3000, 0, At::read_probe},
        FaultCase{"read_page_0_unplaced", {}, {ProbeKind::read, 0x0FFF, 1}, false, 0x0FFF, 0, At::read_probe},
        FaultCase{"read_top_unplaced_ram", {}, {ProbeKind::read, 0xFFFEFFFF, 1}, false, 0xFFFEFFFF, 0, At::read_probe},
        FaultCase{"read_stack_guard",
                  {},
                  {ProbeKind::read, MACHINE_MAIN_STACK - 4, 1},
                  false,
                  MACHINE_MAIN_STACK - 4,
                  0,
                  At::read_probe},
        FaultCase{"write_flash", {}, {ProbeKind::write, 0xFFFF8123, 0x5A}, false, 0xFFFF8123, 3, At::write_probe},
        FaultCase{"write_flash_top_page", {}, {ProbeKind::write, 0xFFFFFFF0, 0}, false, 0xFFFFFFF0, 3, At::write_probe},
        FaultCase{"write_unplaced", {}, {ProbeKind::write, 0x7000, 1}, false, 0x7000, 2, At::write_probe},
        // ESP on an unmapped page: the push faults, and so does the delivery of that fault.
        FaultCase{"push_unplaced_stack", {}, {ProbeKind::push, 0x5000, 0}, true, 0x4FFC, 0, At::push_probe},
        FaultCase{"push_into_stack_guard",
                  {},
                  {ProbeKind::push, MACHINE_MAIN_STACK, 0},
                  true,
                  MACHINE_MAIN_STACK - 4,
                  0,
                  At::push_probe}),
    [](const testing::TestParamInfo<FaultCase> &info) { return std::string(info.param.name); });

// What does not fault: a write to a placed page reads back, a push on a placed stack returns.
TEST(Machine, WritesAndPushesOnPlacedPages) {
  MachineInput input;
  input.place(0x7000, pattern(2));
  input.probes = {{ProbeKind::write, 0x7010, 0xEE},
                  {ProbeKind::push, 0x8000, 0},
                  {ProbeKind::read, 0x7010, 1},
                  {ProbeKind::read, 0x7FFC, 4}};
  MachineRun run = boot(input);
  ASSERT_EQ(run.outcome, Outcome::finished) << shown(run);
  ASSERT_EQ(events_of<Pushed>(run).size(), 1u);
  auto reads = events_of<BytesRead>(run);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].bytes, std::vector<uint8_t>{0xEE});
  EXPECT_EQ(reads[1].bytes, std::vector<uint8_t>(4, 0));  // the pushed zero
}

// Faults other than a page fault, and a page fault whose gates the probes take away first
// (probes may write the harness's own memory): each reported, or at worst seen as a reset.
TEST(Machine, FaultsBeyondAPageFaultAreReported) {
  auto gate_present_byte = [](uint32_t vector) { return MACHINE_IDT + vector * 8 + 5; };
  const Probe read_unplaced = {ProbeKind::read, 0x5000, 1};
  struct Case {
    const char *name;
    std::vector<Probe> probes;
    Outcome outcome;
  };
  const Case cases[] = {
      {"invalid opcode", {{ProbeKind::ud2, 0, 0}}, Outcome::faulted},
      // #NP while delivering #PF: a double fault, though the stack is fine.
      {"page-fault gate gone", {{ProbeKind::write, gate_present_byte(14), 0}, read_unplaced}, Outcome::faulted},
      {"page-fault, #NP and double-fault gates gone",
       {{ProbeKind::write, gate_present_byte(14), 0},
        {ProbeKind::write, gate_present_byte(11), 0},
        {ProbeKind::write, gate_present_byte(8), 0},
        read_unplaced},
       Outcome::reset},
  };
  for (const Case &c : cases) {
    MachineInput input;
    input.probes = c.probes;
    MachineRun run = boot(input);
    ASSERT_EQ(run.outcome, c.outcome) << c.name << ": " << shown(run);
    const GuardOn guard = guard_of(run);
    if (c.outcome == Outcome::reset) {
      EXPECT_TRUE(std::holds_alternative<Written>(run.events.back())) << c.name;
    } else if (auto exceptions = events_of<Exception>(run); !exceptions.empty()) {
      EXPECT_EQ(exceptions[0].vector, 6u) << c.name;
      EXPECT_EQ(exceptions[0].error_code, 0u) << c.name;
      EXPECT_EQ(exceptions[0].eip, guard.ud2_probe_eip) << c.name;
    } else {
      auto faults = events_of<DoubleFault>(run);
      ASSERT_EQ(faults.size(), 1u) << c.name << ": " << shown(run);
      EXPECT_EQ(faults[0].eip, guard.read_probe_eip) << c.name;
      EXPECT_EQ(faults[0].cr2, 0x5000u) << c.name;
    }
  }
}

TEST(Machine, RefusesLessThan512MiBOfRam) {
  RunOptions small = options();
  small.memory_mib = 256;
  MachineRun run = boot(MachineInput{}, small);
  ASSERT_EQ(run.outcome, Outcome::refused) << shown(run);
  auto refused = events_of<Refused>(run);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].reason, MachineRefusedSmallRam);
  EXPECT_EQ(refused[0].where, 256u);
}

// The guard's paging keeps what a PEIM may write from running, which needs the no-execute bit:
// on QEMU's default 32-bit model, which lacks it, the firmware refuses before it maps or runs
// anything, and says why in one line.
TEST(Machine, RefusesAProcessorWithoutTheNoExecuteBit) {
  RunOptions without = options();
  without.cpu = "qemu32";
  MachineInput input;
  input.place(0x1000, pattern(1));
  input.probes.push_back({ProbeKind::read, 0x1000, 4});
  MachineRun run = boot(input, without);
  ASSERT_EQ(run.outcome, Outcome::refused) << shown(run);
  ASSERT_EQ(run.events.size(), 2u) << shown(run);
  EXPECT_TRUE(std::holds_alternative<Started>(run.events[0]));
  const auto *refused = std::get_if<Refused>(&run.events[1]);
  ASSERT_NE(refused, nullptr) << shown(run);
  EXPECT_EQ(refused->reason, MachineRefusedNoNoExecute);
  const std::string words = refusal_text(refused->reason, refused->where);
  EXPECT_NE(words.find("no-execute bit (CPUID 0x80000001 EDX bit 20)"), std::string::npos) << words;
  EXPECT_EQ(words.find('\n'), std::string::npos) << words;
  // The model the runner gives boots.
  EXPECT_EQ(boot(input).outcome, Outcome::finished);
}

TEST(Machine, RunThatNeverReturnsIsEndedByTheWatchdog) {
  MachineInput input;
  input.probes = {{ProbeKind::hang, 0, 0}};
  MachineRun run = boot(input, options(std::chrono::milliseconds(1500)));
  EXPECT_EQ(run.outcome, Outcome::did_not_return) << shown(run);
  EXPECT_EQ(events_of<GuardOn>(run).size(), 1u);
  EXPECT_NE(outcome_text(run, options(std::chrono::milliseconds(1500))).find("did not return within 1500 ms"),
            std::string::npos);
  EXPECT_FALSE(harness_failure(run, options(std::chrono::milliseconds(1500))))
      << "the firmware started: a hang of what it runs";
}

// QEMU missing, hanging before the test firmware starts, or failing on its own: the harness's
// failure, named with what QEMU said (fake QEMUs, shell scripts, stand in for it).
TEST(Machine, AFailureOfQemuIsTheHarnesss) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("fake_qemu." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto script = [&dir](const char *name, const char *body) {
    std::filesystem::path path = dir / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  };
  RunOptions missing = options();
  missing.qemu = (dir / "no-such-qemu").string();
  try {
    boot(MachineInput{}, missing);
    ADD_FAILURE() << "ran";
  } catch (const RunError &error) {
    EXPECT_NE(std::string(error.what()).find("the Debian package qemu-system-x86"), std::string::npos) << error.what();
  }

  RunOptions hangs = options(std::chrono::milliseconds(500));
  hangs.qemu = script("hangs", "exec sleep 30");
  MachineRun run = boot(MachineInput{}, hangs);
  EXPECT_EQ(run.outcome, Outcome::did_not_return);
  std::optional<std::string> failure = harness_failure(run, hangs);
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, "QEMU did not start the test firmware within 500 ms (no event on its debug console); the "
                      "watchdog ended it");

  RunOptions fails = options();
  fails.qemu = script("fails", "echo 'qemu-system-i386: -bios: could not load PC BIOS' >&2; exit 1");
  run = boot(MachineInput{}, fails);
  EXPECT_EQ(run.outcome, Outcome::qemu_failed);
  failure = harness_failure(run, fails);
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, "QEMU ended with status 1: qemu-system-i386: -bios: could not load PC BIOS");
  std::filesystem::remove_all(dir);
}

// Pages the harness must refuse, by the host before a boot and by the firmware itself.
struct RefusedCase {
  const char *name;
  uint32_t page;
  uint32_t reason;
  // What check_input's message must say after "lies in".
  const char *host_words;
};

void PrintTo(const RefusedCase &c, std::ostream *out) { *out << c.name; }

class MachineRefusal : public testing::TestWithParam<RefusedCase> {};

TEST_P(MachineRefusal, IsRefusedByHostAndFirmware) {
  const RefusedCase &c = GetParam();
  MachineInput input;
  input.place(0x1000, pattern(0));
  input.place(c.page, pattern(3));
  input.probes = {{ProbeKind::read, 0x1000, 1}};
  auto problem = check_input(input);
  ASSERT_TRUE(problem.has_value());
  char page[16];
  std::snprintf(page, sizeof(page), "0x%08X", c.page);
  EXPECT_NE(problem->find(std::string("page ") + page + " lies in " + c.host_words), std::string::npos) << *problem;

  MachineRun run = boot(input);
  ASSERT_EQ(run.outcome, Outcome::refused) << shown(run);
  auto refused = events_of<Refused>(run);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].reason, c.reason);
  EXPECT_EQ(refused[0].where, c.page);
  EXPECT_TRUE(events_of<GuardOn>(run).empty());
  EXPECT_TRUE(events_of<BytesRead>(run).empty());
}

// Both ends of the harness's range are tried. The flash cases stop one page below the top, because
// the top page may be placed, as PlacedPagesReadBack does.
INSTANTIATE_TEST_SUITE_P(
    Pages, MachineRefusal,
    testing::Values(RefusedCase{"harness_first", MACHINE_HARNESS_BASE, MachineRefusedHarnessPage, "the test firmware"},
                    RefusedCase{"harness_last", MACHINE_HARNESS_BASE + MACHINE_HARNESS_SIZE - kPageSize,
                                MachineRefusedHarnessPage, "the test firmware"},
                    RefusedCase{"hob_list", MACHINE_HOB_LIST, MachineRefusedHarnessPage, "the test firmware"},
                    RefusedCase{"flash_first", kTestImageFlashBase, MachineRefusedFlashPage, "the flash"},
                    RefusedCase{"flash_below_top", MACHINE_TOP_PAGE - kPageSize, MachineRefusedFlashPage, "the flash"}),
    [](const testing::TestParamInfo<RefusedCase> &info) { return std::string(info.param.name); });

// Input the firmware cannot read: refused at the place that is wrong, nothing run.
TEST(Machine, MalformedInputIsRefusedWhereItIsWrong) {
  MachineInput input;
  input.place(0x3000, pattern(0));
  input.probes = {{ProbeKind::read, 0x3000, 1}};
  std::vector<uint8_t> good = encode_input(input);

  std::vector<uint8_t> bad_signature = good;
  bad_signature[0] ^= 1;
  std::vector<uint8_t> cut_short(good.begin(), good.end() - 1);
  std::vector<uint8_t> trailing = good;
  trailing.push_back(0);
  const size_t probe_entry =
      sizeof(MACHINE_INPUT_HEADER) + sizeof(MACHINE_INPUT_ENTRY) + sizeof(MACHINE_INPUT_PAGES_BODY) + kPageSize;
  std::vector<uint8_t> unknown_type = good;
  unknown_type[probe_entry] = 0x77;

  // The variable that makes a warm boot a flash update, right after the Foundation's entry.
  auto with_boot_variable = [&](std::u16string name) {
    MachineInput with = input;
    capsule_machine::FoundationInput foundation;
    foundation.boot_variable = {std::move(name), EFI_CAPSULE_VENDOR_GUID};
    with.foundation = foundation;
    return encode_input(with);
  };
  const auto variable_entry = static_cast<uint32_t>(sizeof(MACHINE_INPUT_HEADER) + sizeof(MACHINE_INPUT_ENTRY) +
                                                    sizeof(MACHINE_INPUT_FOUNDATION_BODY));

  struct Case {
    const char *name;
    std::vector<uint8_t> file;
    uint32_t reason;
    uint32_t where;
  };
  const Case cases[] = {
      {"bad signature", bad_signature, MachineRefusedBadHeader, 0},
      {"cut short", cut_short, MachineRefusedBadEntry, static_cast<uint32_t>(probe_entry)},
      {"trailing byte", trailing, MachineRefusedBadEntry, static_cast<uint32_t>(good.size())},
      {"unknown entry", unknown_type, MachineRefusedBadEntry, static_cast<uint32_t>(probe_entry)},
      {"boot variable without a name", with_boot_variable(u""), MachineRefusedBadEntry, variable_entry},
      {"boot variable of 64 characters", with_boot_variable(std::u16string(64, u'A')), MachineRefusedBadEntry,
       variable_entry},
      {"boot variable with a zero in its name", with_boot_variable(std::u16string(u"Capsule\0Data", 12)),
       MachineRefusedBadEntry, variable_entry}};
  for (const Case &c : cases) {
    MachineRun run = run_machine(options(), c.file);
    ASSERT_EQ(run.outcome, Outcome::refused) << c.name << ": " << shown(run);
    auto refused = events_of<Refused>(run);
    ASSERT_EQ(refused.size(), 1u) << c.name;
    EXPECT_EQ(refused[0].reason, c.reason) << c.name;
    EXPECT_EQ(refused[0].where, c.where) << c.name;
  }
}

// machine-run: a page it refuses is named on one line with exit 2 and nothing run; a run's
// outcome is its exit status.
TEST(MachineRunTool, ExitStatusesAndRefusedPage) {
  // The page is inside the harness's range. Empty standard output shows that nothing was booted,
  // since a run prints its records there.
  auto refused = capsule_test::run_process({CAPSULE_MACHINE_RUN, "--place", "0x0FC01000:00", "--probe", "read:0:1"});
  EXPECT_EQ(refused.exit_status, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "machine-run: --place: page 0x0FC01000 lies in the test firmware's own memory (0x0FC00000-0x0FFFFFFF)\n");

  auto finished = capsule_test::run_process({CAPSULE_MACHINE_RUN, "--place", "0x1000:a5", "--probe", "read:0x1000:1"});
  EXPECT_EQ(finished.exit_status, 0) << finished.out << finished.err;
  EXPECT_NE(finished.out.find("read 1 byte at 0x00001000: a5\nfinished\nresult: finished\n"), std::string::npos)
      << finished.out;

  // The address is in the flash, which is mapped read-only: error code 3 is present plus write. A
  // fault gives exit status 1, apart from the 2 of refused arguments.
  auto faulted = capsule_test::run_process({CAPSULE_MACHINE_RUN, "--probe", "write:0xFFFF0010:1"});
  EXPECT_EQ(faulted.exit_status, 1) << faulted.out << faulted.err;
  EXPECT_NE(faulted.out.find("page fault at 0xFFFF0010 (a write to a read-only page, error code 0x3)"),
            std::string::npos)
      << faulted.out;
}

}  // namespace
