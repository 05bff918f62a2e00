// The whole run of the entry point: each case is a boot the platform is set up for, and
// what the run must leave behind: result, boot mode, the services called in order, status
// codes, pages, copies, capsule HOBs and the capsule handed over.
#include <gtest/gtest.h>

#include <cstring>

#include "fixture.h"

namespace capsule_test {
namespace {

using capsule_sim::Allocation;
using capsule_sim::Copy;
using capsule_sim::Service;
// Named through the enum itself: clang takes no alias in a using-enum declaration.
using enum FOUNDATION_SERVICE;
using capsule_sim::Callee;
// The stand-in hand-off PPI's one function, as the sequences of calls list it.
const capsule_sim::PpiFunction HandleCapsule = capsule_tool::handle_capsule_function();

// Address of the first block descriptor and the value the update variable carries. Some cases
// spell it out, such as the four bytes 00 20 00 00 (little-endian 0x2000), 0xFFFFFFFF'00002000 and
// the misaligned 0x2002, so a new value here has to be carried into them.
constexpr uint32_t kList = 0x2000;
// Source of the default capsule. TwoDataBlocks depends on it by number: its second block starts at
// 0x3800, right after the 0x800 bytes that begin here.
constexpr uint32_t kCapsule = 0x3000;
// AllocatePages hands out permanent memory top down from 0x20000000.
constexpr uint32_t kOnePageCopy = 0x1FFFF000;
// The usual 0x1001 bytes are one more than a 0x1000 page, so they take two pages, and 0x20000000 -
// 0x2000 gives this address.
constexpr uint32_t kTwoPageCopy = 0x1FFFE000;

// The usual flash-update boot: a 0x1001-byte capsule in one block, found through the variable.
Scenario update_boot(Scenario scenario = {}) {
  // Empty memory stands for "use the default", so a case that places any region of its own must
  // place both its capsule and its list; nothing is merged in.
  if (scenario.memory.empty()) {
    // A descriptor is written as length, then address. {0, 0} ends the list, while a zero length
    // with an address, such as {0, 0x2100}, continues the list there.
    scenario.memory = {capsule_at(kCapsule), list_at(kList, {{0x1001, kCapsule}, {0, 0}})};
  }
  // An unset variable is filled in here, so a boot without one cannot be built through this
  // helper; NoUpdateVariable and most capsule HOB cases write their Scenario directly. A variable
  // holding zero counts as set and is kept.
  if (!scenario.variable) scenario.variable = update_variable(kList);
  return scenario;
}

// What a created capsule HOB says about the capsule: where it lies and how many bytes it has. The
// HOB's own type and size are checked separately in the test body.
struct CapsuleHob {
  uint64_t base;
  uint64_t length;
  bool operator==(const CapsuleHob &) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so a mismatch prints addresses in hex
// instead of raw bytes.
void PrintTo(const CapsuleHob &hob, std::ostream *out) {
  *out << "{" << capsule_sim::hex32(hob.base) << ", " << capsule_sim::hex(hob.length) << "}";
}

struct Outcome {
  EFI_STATUS status;
  std::vector<Callee> calls;
  // The platform's mode after the run, not the one the module read. When GetBootMode fails, the
  // module stops as on an ordinary boot, yet the platform still holds the flash-update mode.
  EFI_BOOT_MODE boot_mode = BOOT_ON_FLASH_UPDATE;
  // True when exactly one status code, the corrupted-list one, must be reported; false demands
  // that none is. FirstHeaderWithoutPersist returns EFI_VOLUME_CORRUPTED with this false, so the
  // status alone does not imply a report.
  bool reported = false;
  // Pages stay listed when a later step fails, because the run is not expected to give them back.
  std::vector<Allocation> allocations = {};
  std::vector<Copy> copies = {};
  std::vector<CapsuleHob> hobs = {};
  // Address given to the hand-off service. It is set even where the handler refuses the capsule,
  // since the call was still made; nullopt means the call must not happen.
  std::optional<uint32_t> handed_off = std::nullopt;
};

struct EntryCase {
  const char *name;
  Scenario scenario;
  Outcome expect;
};

// GoogleTest prints the parameter of a failing test through this, so the case's name appears
// instead of a dump of the whole scenario.
std::ostream &operator<<(std::ostream &out, const EntryCase &c) { return out << c.name; }

const std::vector<Callee> kToVariable = {GetBootMode, GetHobList, LocatePpi, GetVariable};
const std::vector<Callee> kCopyAndHandOff = {GetBootMode, GetHobList, LocatePpi, GetVariable,  AllocatePages,
                                              CopyMem,     CreateHob,  LocatePpi, HandleCapsule};
const std::vector<Callee> kCopyAndRefuse = {GetBootMode, GetHobList, LocatePpi, GetVariable,   AllocatePages,
                                             CopyMem,     CreateHob,  LocatePpi, HandleCapsule, SetBootMode};
const std::vector<Callee> kFromHob = {GetBootMode, GetHobList, LocatePpi, HandleCapsule};
const std::vector<Callee> kCorrupted = {GetBootMode, GetHobList, LocatePpi, GetVariable, ReportStatusCode};

// Fields are memory type, page count and address. Cases that write the type as 6 mean the same
// EfiRuntimeServicesData.
const Allocation kTwoPages = {EfiRuntimeServicesData, 2, kTwoPageCopy};
// Destination comes before source. The length is the capsule's 0x1001 bytes, not the 0x2000 bytes
// of the pages that hold them.
const Copy kCapsuleCopied = {kTwoPageCopy, kCapsule, 0x1001};
// The HOB names the copy rather than the block at kCapsule, again with the unrounded length.
const CapsuleHob kCopyPublished = {kTwoPageCopy, 0x1001};

// clang-format off
const EntryCase kEntryCases[] = {
    // The boot-mode gate.
    {"FullConfigurationBootDoesNothing", update_boot({.boot_mode = BOOT_WITH_FULL_CONFIGURATION}),
     {EFI_SUCCESS, {GetBootMode}, BOOT_WITH_FULL_CONFIGURATION}},
    {"RecoveryBootDoesNothing", update_boot({.boot_mode = BOOT_IN_RECOVERY_MODE}),
     {EFI_SUCCESS, {GetBootMode}, BOOT_IN_RECOVERY_MODE}},
    {"BootModeUnreadableCountsAsOrdinary",
     update_boot({.fail = {{GetBootMode, EFI_DEVICE_ERROR}}}), {EFI_SUCCESS, {GetBootMode}}},

    // The main road: copy, publish, hand over.
    {"SingleBlockCopiedPublishedAndHandedOff", update_boot(),
     {EFI_SUCCESS, kCopyAndHandOff, BOOT_ON_FLASH_UPDATE, false, {kTwoPages}, {kCapsuleCopied}, {kCopyPublished},
      kTwoPageCopy}},
    {"ExactlyTwoPagesNotThree",
     update_boot({.memory = {capsule_at(kCapsule, {.size = 0x2000}), list_at(kList, {{0x2000, kCapsule}, {0, 0}})}}),
     {EFI_SUCCESS, kCopyAndHandOff, BOOT_ON_FLASH_UPDATE, false, {{6, 2, kTwoPageCopy}},
      {{kTwoPageCopy, kCapsule, 0x2000}}, {{kTwoPageCopy, 0x2000}}, kTwoPageCopy}},
    {"OnePageCapsule",
     update_boot({.memory = {capsule_at(kCapsule, {.size = 0x1000}), list_at(kList, {{0x1000, kCapsule}, {0, 0}})}}),
     {EFI_SUCCESS, kCopyAndHandOff, BOOT_ON_FLASH_UPDATE, false, {{6, 1, kOnePageCopy}},
      {{kOnePageCopy, kCapsule, 0x1000}}, {{kOnePageCopy, 0x1000}}, kOnePageCopy}},
    {"ContinuationFirstCopiesFromTheDataBlock",
     update_boot({.memory = {capsule_at(kCapsule), list_at(kList, {{0, 0x2100}}),
                             list_at(0x2100, {{0x1001, kCapsule}, {0, 0}})}}),
     {EFI_SUCCESS, kCopyAndHandOff, BOOT_ON_FLASH_UPDATE, false, {kTwoPages}, {kCapsuleCopied}, {kCopyPublished},
      kTwoPageCopy}},
    {"BlockEndingAtFourGiBIsCopied",
     update_boot({.memory = {capsule_at(0xFFFFF000, {.size = 0x1000}), list_at(kList, {{0x1000, 0xFFFFF000}, {0, 0}})}}),
     {EFI_SUCCESS, kCopyAndHandOff, BOOT_ON_FLASH_UPDATE, false, {{6, 1, kOnePageCopy}},
      {{kOnePageCopy, 0xFFFFF000, 0x1000}}, {{kOnePageCopy, 0x1000}}, kOnePageCopy}},
    {"ShortVariableLeavesHighBytesZero", update_boot({.variable = std::vector<uint8_t>({0x00, 0x20, 0x00, 0x00})}),
     {EFI_SUCCESS, kCopyAndHandOff, BOOT_ON_FLASH_UPDATE, false, {kTwoPages}, {kCapsuleCopied}, {kCopyPublished},
      kTwoPageCopy}},
    {"VariableHighBitsIgnored", update_boot({.variable = update_variable(0xFFFFFFFF'00002000)}),
     {EFI_SUCCESS, kCopyAndHandOff, BOOT_ON_FLASH_UPDATE, false, {kTwoPages}, {kCapsuleCopied}, {kCopyPublished},
      kTwoPageCopy}},
    {"CreateHobWarningCountsAsSuccess", update_boot({.fail = {{CreateHob, EFI_WARN_STALE_DATA}}}),
     {EFI_SUCCESS, kCopyAndHandOff, BOOT_ON_FLASH_UPDATE, false, {kTwoPages}, {kCapsuleCopied}, {kCopyPublished},
      kTwoPageCopy}},

    // A capsule HOB left by an earlier module.
    {"CapsuleHobIsHandedOffAsIs",
     {.memory = {capsule_at(0x7000)}, .hobs = {{8, 0x7000, 0x1001}}},
     {EFI_SUCCESS, kFromHob, BOOT_ON_FLASH_UPDATE, false, {}, {}, {}, 0x7000}},
    {"FirstOfTwoCapsuleHobs",
     {.memory = {capsule_at(0x7000), capsule_at(0x9000)}, .hobs = {{3, 0, 48}, {8, 0x7000, 1}, {8, 0x9000, 1}}},
     {EFI_SUCCESS, kFromHob, BOOT_ON_FLASH_UPDATE, false, {}, {}, {}, 0x7000}},
    {"CapsuleHobHighBitsIgnoredAndUnaligned",
     {.memory = {capsule_at(0x7003)}, .hobs = {{8, 0x5'00007003, 0x1001}}},
     {EFI_SUCCESS, kFromHob, BOOT_ON_FLASH_UPDATE, false, {}, {}, {}, 0x7003}},
    {"CapsuleHobOfOtherKind",
     {.memory = {capsule_at(0x7000, {.guid = kOtherCapsuleGuid})}, .hobs = {{8, 0x7000, 0x1001}}},
     {EFI_NOT_FOUND, {GetBootMode, GetHobList}}},
    {"CapsuleHobGuidPastFourGiBIsNotRead", {.hobs = {{8, 0xFFFFFFF8, 0x10}}},
     {EFI_NOT_FOUND, {GetBootMode, GetHobList}}},
    {"HobShorterThanItsHeaderEndsTheWalk",
     {.memory = {capsule_at(0x7000)}, .hobs = {{3, 0, 4}, {8, 0x7000, 0x1001}}},
     {EFI_NOT_FOUND, kToVariable}},
    {"HobOfLengthZeroEndsTheWalk",
     update_boot({.hobs = {{4, 0, 0}}}),
     {EFI_SUCCESS, kCopyAndHandOff, BOOT_ON_FLASH_UPDATE, false, {kTwoPages}, {kCapsuleCopied}, {kCopyPublished},
      kTwoPageCopy}},
    {"NoHobListYet", update_boot({.fail = {{GetHobList, EFI_NOT_READY}}}),
     {EFI_SUCCESS, kCopyAndHandOff, BOOT_ON_FLASH_UPDATE, false, {kTwoPages}, {kCapsuleCopied}, {kCopyPublished},
      kTwoPageCopy}},

    // Finding the list.
    {"NoVariablePpi", update_boot({.variable_ppi = false}),
     {EFI_NOT_FOUND, {GetBootMode, GetHobList, LocatePpi}}},
    {"LocatePpiErrorPassedOn", update_boot({.fail = {{LocatePpi, EFI_OUT_OF_RESOURCES}}}),
     {EFI_OUT_OF_RESOURCES, {GetBootMode, GetHobList, LocatePpi}}},
    {"NoUpdateVariable", {.memory = {capsule_at(kCapsule), list_at(kList, {{0x1001, kCapsule}, {0, 0}})}},
     {EFI_NOT_FOUND, kToVariable}},
    {"VariableLongerThanEightBytes", update_boot({.variable = std::vector<uint8_t>({0, 0x20, 0, 0, 0, 0, 0, 0, 0})}),
     {EFI_BUFFER_TOO_SMALL, kToVariable}},
    {"VariableUnreadable", update_boot({.fail = {{GetVariable, EFI_DEVICE_ERROR}}}),
     {EFI_DEVICE_ERROR, kToVariable}},
    {"VariableOfZeroNamesNoList", update_boot({.variable = update_variable(0)}), {EFI_NOT_FOUND, kToVariable}},
    {"VariableWithZeroLowBitsNamesNoList", update_boot({.variable = update_variable(0x1'00000000)}),
     {EFI_NOT_FOUND, kToVariable}},

    // A list that fails the check.
    {"MisplacedList", update_boot({.variable = update_variable(0x2002)}),
     {EFI_VOLUME_CORRUPTED, kCorrupted, BOOT_ON_FLASH_UPDATE, true}},
    {"LoopingList", update_boot({.memory = {list_at(kList, {{0, 0x2100}}), list_at(0x2100, {{0, kList}})}}),
     {EFI_VOLUME_CORRUPTED, kCorrupted, BOOT_ON_FLASH_UPDATE, true}},
    {"ListAtTopOfAddressSpace", update_boot({.variable = update_variable(0xFFFFFFFC)}),
     {EFI_VOLUME_CORRUPTED, kCorrupted, BOOT_ON_FLASH_UPDATE, true}},
    {"FirstHeaderWithoutPersist",
     update_boot({.memory = {capsule_at(kCapsule, {.flags = 0}), list_at(kList, {{0x1001, kCapsule}, {0, 0}})}}),
     {EFI_VOLUME_CORRUPTED, kToVariable}},

    // Lists that hold no single block that can be copied.
    {"ListWithoutData", update_boot({.memory = {list_at(kList, {{0, 0}})}}), {EFI_NOT_FOUND, kToVariable}},
    {"TwoDataBlocks",
     update_boot({.memory = {capsule_at(kCapsule), list_at(kList, {{0x800, kCapsule}, {0x801, 0x3800}, {0, 0}})}}),
     {EFI_NOT_FOUND, kToVariable}},
    {"LengthOfExactlyFourGiBCountsAsNoData",
     update_boot({.memory = {capsule_at(kCapsule), list_at(kList, {{0x1'00000000, kCapsule}, {0, 0}})}}),
     {EFI_NOT_FOUND, kToVariable}},
    {"LengthPastFourGiBIsNotTruncated",
     update_boot({.memory = {capsule_at(kCapsule), list_at(kList, {{0x1'00000100, kCapsule}, {0, 0}})}}),
     {EFI_NOT_FOUND, kToVariable}},
    {"BlockRunningPastFourGiB",
     update_boot({.memory = {capsule_at(0xFFFFF000, {.size = 0x1000}), list_at(kList, {{0x1001, 0xFFFFF000}, {0, 0}})}}),
     {EFI_NOT_FOUND, kToVariable}},

    // Pages and the capsule HOB.
    {"AllocatePagesError", update_boot({.fail = {{AllocatePages, EFI_OUT_OF_RESOURCES}}}),
     {EFI_OUT_OF_RESOURCES, {GetBootMode, GetHobList, LocatePpi, GetVariable, AllocatePages}}},
    {"AllocatePagesWarningEndsTheRun", update_boot({.fail = {{AllocatePages, EFI_WARN_STALE_DATA}}}),
     {EFI_WARN_STALE_DATA, {GetBootMode, GetHobList, LocatePpi, GetVariable, AllocatePages}, BOOT_ON_FLASH_UPDATE,
      false, {kTwoPages}}},
    {"CreateHobErrorLeavesPagesAndCopy", update_boot({.fail = {{CreateHob, EFI_OUT_OF_RESOURCES}}}),
     {EFI_OUT_OF_RESOURCES, {GetBootMode, GetHobList, LocatePpi, GetVariable, AllocatePages, CopyMem, CreateHob},
      BOOT_ON_FLASH_UPDATE, false, {kTwoPages}, {kCapsuleCopied}}},

    // The capsule's kind and the hand-off.
    {"OtherKindStaysPublished",
     update_boot({.memory = {capsule_at(kCapsule, {.guid = kOtherCapsuleGuid, .flags = 0x00030000}),
                             list_at(kList, {{0x1001, kCapsule}, {0, 0}})}}),
     {EFI_NOT_FOUND, {GetBootMode, GetHobList, LocatePpi, GetVariable, AllocatePages, CopyMem, CreateHob},
      BOOT_ON_FLASH_UPDATE, false, {kTwoPages}, {kCapsuleCopied}, {kCopyPublished}}},
    {"NoHandoffPpi", update_boot({.handoff = std::nullopt}),
     {EFI_NOT_FOUND, {GetBootMode, GetHobList, LocatePpi, GetVariable, AllocatePages, CopyMem, CreateHob, LocatePpi},
      BOOT_ON_FLASH_UPDATE, false, {kTwoPages}, {kCapsuleCopied}, {kCopyPublished}}},
    {"HandoffWarningReturnedUnchanged", update_boot({.handoff = EFI_WARN_DELETE_FAILURE}),
     {EFI_WARN_DELETE_FAILURE, kCopyAndHandOff, BOOT_ON_FLASH_UPDATE, false, {kTwoPages}, {kCapsuleCopied},
      {kCopyPublished}, kTwoPageCopy}},
    {"HandoffRefusalTurnsBootOrdinary", update_boot({.handoff = EFI_VOLUME_CORRUPTED}),
     {EFI_NOT_FOUND, kCopyAndRefuse, BOOT_ASSUMING_NO_CONFIGURATION_CHANGES, false, {kTwoPages}, {kCapsuleCopied},
      {kCopyPublished}, kTwoPageCopy}},
    {"HandoffRefusalOfHobCapsule",
     {.memory = {capsule_at(0x7000)}, .hobs = {{8, 0x7000, 0x1001}}, .handoff = EFI_UNSUPPORTED},
     {EFI_NOT_FOUND, {GetBootMode, GetHobList, LocatePpi, HandleCapsule, SetBootMode},
      BOOT_ASSUMING_NO_CONFIGURATION_CHANGES, false, {}, {}, {}, 0x7000}},
    {"SetBootModeStatusNotExamined",
     update_boot({.handoff = EFI_ACCESS_DENIED, .fail = {{SetBootMode, EFI_DEVICE_ERROR}}}),
     {EFI_NOT_FOUND, kCopyAndRefuse, BOOT_ON_FLASH_UPDATE, false, {kTwoPages}, {kCapsuleCopied}, {kCopyPublished},
      kTwoPageCopy}},
};  // clang-format on

// Holds no state of its own: each case builds its own Platform, so no run sees what another left.
class EntryRun : public testing::TestWithParam<EntryCase> {};

TEST_P(EntryRun, LeavesWhatTheBootExpects) {
  const EntryCase &c = GetParam();
  const Outcome &expect = c.expect;
  Platform platform(prepared(c.scenario));
  capsule_sim::RunResult result = run_module(platform);

  ASSERT_FALSE(result.fault) << "read at " << capsule_sim::hex32(*result.fault);
  EXPECT_EQ(result.status, expect.status);
  EXPECT_EQ(platform.boot_mode(), expect.boot_mode);
  EXPECT_EQ(platform.call_sequence(), expect.calls);
  ASSERT_EQ(platform.status_codes().size(), expect.reported ? 1u : 0u);
  if (expect.reported) expect_corrupted_list_code(platform.status_codes()[0]);
  EXPECT_EQ(platform.allocations(), expect.allocations);
  EXPECT_EQ(platform.copies(), expect.copies);
  expect_copies_landed(platform);

  std::vector<CapsuleHob> hobs;
  for (const capsule_sim::CreatedHob &hob : platform.created_hobs()) {
    EXPECT_EQ(hob.type, EFI_HOB_TYPE_UEFI_CAPSULE);
    EXPECT_EQ(hob.length, sizeof(CAPSULE_VOLUME_HOB));
    auto [base, length] = capsule_hob_fields(platform, hob.address);
    hobs.push_back({base, length});
  }
  EXPECT_EQ(hobs, expect.hobs);

  std::vector<capsule_tool::Handoff> handoffs = capsule_tool::handoffs(platform.record());
  ASSERT_EQ(handoffs.size(), expect.handed_off ? 1u : 0u);
  if (expect.handed_off) {
    const capsule_tool::Handoff &handoff = handoffs[0];
    EXPECT_EQ(handoff.capsule_base, *expect.handed_off);
    ASSERT_TRUE(handoff.first_bytes);
    EXPECT_EQ(std::memcmp(handoff.first_bytes->data(), &EFI_CAPSULE_GUID, 16), 0);
  }
}

// The case name becomes part of the test name, so it must be unique in the table and use only
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Boots, EntryRun, testing::ValuesIn(kEntryCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Cases where nothing may be read at a place, whatever the run's memory mode.
TEST(EntryRunGuarded, ZeroVariableReadsNothingAtAddressZero) {
  // Guarding is set here rather than left to the environment, so a read at address zero shows up
  // as a fault in every run.
  Platform platform(update_boot({.variable = update_variable(0), .guarded = true}));
  capsule_sim::RunResult result = run_module(platform);
  // The status alone would not settle it: an unguarded read of zeros could also end in
  // EFI_NOT_FOUND.
  EXPECT_FALSE(result.fault);
  EXPECT_EQ(result.status, EFI_NOT_FOUND);
}

TEST(EntryRunGuarded, EmptyListReadsNoHeader) {
  // The only descriptor has a length of 0x100 but address zero. It must count as no data; going by
  // the length alone would lead to a capsule header read at address zero.
  Platform platform(update_boot({.memory = {list_at(kList, {{0x100, 0}})}, .guarded = true}));
  capsule_sim::RunResult result = run_module(platform);
  EXPECT_FALSE(result.fault);
  EXPECT_EQ(result.status, EFI_NOT_FOUND);
}

// The capsule HOB is published with both fields written whole, and only a HOB service
// that failed leaves nothing written.
TEST(PublishCapsuleHob, WritesFullSixtyFourBitFieldsBeforeTheEndHob) {
  Platform platform(prepared({}));
  // Called directly, because the entry cases only publish values below 4 GiB. Both high halves are
  // nonzero and the two values differ, so a field cut to 32 bits or a swapped pair would not
  // match.
  auto result = platform.run(
      [&] { return PublishCapsuleHob(platform.services(), 0x00000001'2345'6000ull, 0xFFFFFFFF'00000001ull); });
  EXPECT_EQ(result.status, EFI_SUCCESS);
  ASSERT_EQ(platform.created_hobs().size(), 1u);
  uint32_t hob = platform.created_hobs()[0].address;
  const std::pair<uint64_t, uint64_t> written = {0x00000001'2345'6000ull, 0xFFFFFFFF'00000001ull};
  EXPECT_EQ(capsule_hob_fields(platform, hob), written);
  // The end marker must still stand right behind the record, so a write running past the HOB's
  // last field would be noticed.
  EXPECT_EQ(platform.memory().read16(hob + sizeof(CAPSULE_VOLUME_HOB)), EFI_HOB_TYPE_END_OF_HOB_LIST);
}

TEST(PublishCapsuleHob, CreateHobErrorIsReturned) {
  Platform platform(prepared({.fail = {{CreateHob, EFI_OUT_OF_RESOURCES}}}));
  auto result = platform.run([&] { return PublishCapsuleHob(platform.services(), 0x3000, 0x1001); });
  EXPECT_EQ(result.status, EFI_OUT_OF_RESOURCES);
  // With no HOB created there is no address to write the fields to, so the error must come back
  // with nothing published.
  EXPECT_TRUE(platform.created_hobs().empty());
}

}  // namespace
}  // namespace capsule_test
