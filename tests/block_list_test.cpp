// The descriptor list check: which lists pass, which are corrupted, and which of those
// are reported as a status code. Each case lays out memory and checks one list.
#include <gtest/gtest.h>

#include "fixture.h"

namespace capsule_test {
namespace {

using capsule_sim::Service;

// As a length this wraps for a block starting at 0x3000, since 0x3000 + 2^64 - 1 needs more than
// 64 bits. It does not wrap for a block whose address has zero low 32 bits, where the sum is
// exactly 2^64 - 1.
constexpr uint64_t kAllOnes = ~0ull;
// A length that needs 33 bits. At 0x1000 the block ends at 0x100001000, which the list check
// accepts: the limit on a block is 64-bit wrapping, not 4 GiB.
constexpr uint64_t k4GiB = 0x100000000ull;

// A good first capsule lies at 0x3000; second-capsule data at 0x5000.
const MemoryRegion kGoodCapsule = capsule_at(0x3000);

// One list and the verdict expected of it. EFI_VOLUME_CORRUPTED comes in two forms, so the status
// alone is not enough: a first capsule whose flags do not suit its GUID is refused silently, while
// a malformed list is refused and also reported.
struct ListCase {
  const char *name;
  // Left empty where the verdict must come from the list's address alone, as with 0x5002 or
  // 0xFFFFFFF8; a read there would fault under the guarded platform.
  std::vector<MemoryRegion> memory;
  uint32_t list;
  EFI_STATUS status;
  bool reported;  // the corrupted-list status code
};

// GoogleTest prints a parameter through this operator, so a failure shows the case's name and not
// a dump of its bytes.
std::ostream &operator<<(std::ostream &out, const ListCase &c) { return out << c.name; }

// clang-format off
const ListCase kListCases[] = {
    // Lists that end.
    {"EndEntryFirstNeedsNoHeader", {list_at(0x2000, {{0x100, 0}})}, 0x2000, EFI_SUCCESS, false},
    {"ZeroEntryFirst", {list_at(0x2000, {{0, 0}})}, 0x2000, EFI_SUCCESS, false},
    {"LengthWithZeroAddressEnds", {kGoodCapsule, list_at(0x2000, {{0x1001, 0x3000}, {0x20, 0}})}, 0x2000,
     EFI_SUCCESS, false},
    {"EntryAtFourModEight", {kGoodCapsule, list_at(0x2004, {{0x1001, 0x3000}, {0, 0}})}, 0x2004, EFI_SUCCESS,
     false},
    {"HighBitsOfDataBlockIgnored", {kGoodCapsule, list_at(0x2000, {{0x1001, 0x1'00003000}, {0, 0}})}, 0x2000,
     EFI_SUCCESS, false},
    {"ContinuationToNextArray",
     {kGoodCapsule, list_at(0x2000, {{0x1001, 0x3000}, {0, 0x2104}}), list_at(0x2104, {{0x10, 0x5000}, {0, 0}})},
     0x2000, EFI_SUCCESS, false},
    {"ContinuationFirst", {kGoodCapsule, list_at(0x2000, {{0, 0x2100}}), list_at(0x2100, {{0x1001, 0x3000}, {0, 0}})},
     0x2000, EFI_SUCCESS, false},

    // The first capsule's header.
    {"CapsuleGuidPersist", {capsule_at(0x3000, {.flags = 0x00010000}), list_at(0x2000, {{0x1001, 0x3000}, {0, 0}})},
     0x2000, EFI_SUCCESS, false},
    {"CapsuleGuidNoFlags", {capsule_at(0x3000, {.flags = 0}), list_at(0x2000, {{0x1001, 0x3000}, {0, 0}})}, 0x2000,
     EFI_VOLUME_CORRUPTED, false},
    {"OtherGuidPersistAndPopulate",
     {capsule_at(0x3000, {.guid = kOtherCapsuleGuid, .flags = 0x00030000}),
      list_at(0x2000, {{0x1001, 0x3000}, {0, 0}})},
     0x2000, EFI_SUCCESS, false},
    {"OtherGuidPersistOnly",
     {capsule_at(0x3000, {.guid = kOtherCapsuleGuid, .flags = 0x00010000}),
      list_at(0x2000, {{0x1001, 0x3000}, {0, 0}})},
     0x2000, EFI_VOLUME_CORRUPTED, false},
    {"OtherGuidPopulateOnly",
     {capsule_at(0x3000, {.guid = kOtherCapsuleGuid, .flags = 0x00020000}),
      list_at(0x2000, {{0x1001, 0x3000}, {0, 0}})},
     0x2000, EFI_VOLUME_CORRUPTED, false},
    {"SecondCapsuleNotTested",
     {kGoodCapsule, capsule_at(0x5000, {.flags = 0}), list_at(0x2000, {{0x1001, 0x3000}, {0x1001, 0x5000}, {0, 0}})},
     0x2000, EFI_SUCCESS, false},
    {"FirstBlockExactlyHeaderBytes", {capsule_at(0x3000, {.size = 24}), list_at(0x2000, {{24, 0x3000}, {0, 0}})},
     0x2000, EFI_SUCCESS, false},

    // Placement.
    {"ListAtTwoModFour", {}, 0x5002, EFI_VOLUME_CORRUPTED, true},
    {"ContinuationToTwoModFour", {kGoodCapsule, list_at(0x2000, {{0x1001, 0x3000}, {0, 0x2102}})}, 0x2000,
     EFI_VOLUME_CORRUPTED, true},

    // Wrapping blocks.
    {"AllOnesLengthWraps", {kGoodCapsule, list_at(0x2000, {{kAllOnes, 0x3000}, {0, 0}})}, 0x2000,
     EFI_VOLUME_CORRUPTED, true},
    {"AllOnesLengthAtZeroLowBitsFits",
     {kGoodCapsule, list_at(0x2000, {{0x1001, 0x3000}, {kAllOnes, 0x1'00000000}, {0, 0}})}, 0x2000, EFI_SUCCESS,
     false},
    {"FourGiBLengthAtPageFits", {capsule_at(0x1000, {.size = 0x100}), list_at(0x2000, {{k4GiB, 0x1000}, {0, 0}})}, 0x2000,
     EFI_SUCCESS, false},
    {"SumOfExactlyTwoTo64Wraps", {kGoodCapsule, list_at(0x2000, {{0 - 0x3000ull, 0x3000}, {0, 0}})}, 0x2000,
     EFI_VOLUME_CORRUPTED, true},

    // Walks that never reach an end entry.
    {"ContinuationToItself", {list_at(0x2000, {{0, 0x2000}})}, 0x2000, EFI_VOLUME_CORRUPTED, true},
    {"TwoArraysPointingAtEachOther", {list_at(0x2000, {{0, 0x2100}}), list_at(0x2100, {{0, 0x2000}})}, 0x2000,
     EFI_VOLUME_CORRUPTED, true},
    {"DataThenBackToStart", {kGoodCapsule, list_at(0x2000, {{0x1001, 0x3000}, {0x10, 0x5000}, {0, 0x2000}})},
     0x2000, EFI_VOLUME_CORRUPTED, true},
    {"LoopBehindAPrefix",
     {kGoodCapsule, list_at(0x2000, {{0x1001, 0x3000}, {0, 0x2100}}),
      list_at(0x2100, {{0x10, 0x5000}, {0x10, 0x5000}, {0x10, 0x5000}, {0, 0x2110}})},
     0x2000, EFI_VOLUME_CORRUPTED, true},

    // The top of the address space: nothing is read past 4 GiB.
    {"ListAtFFFFFFF4", {}, 0xFFFFFFF4, EFI_VOLUME_CORRUPTED, true},
    {"ListAtFFFFFFF8", {}, 0xFFFFFFF8, EFI_VOLUME_CORRUPTED, true},
    {"ListAtFFFFFFFC", {}, 0xFFFFFFFC, EFI_VOLUME_CORRUPTED, true},
    {"ContinuationToFFFFFFF8", {kGoodCapsule, list_at(0x2000, {{0x1001, 0x3000}, {0, 0xFFFFFFF8}})}, 0x2000,
     EFI_VOLUME_CORRUPTED, true},
    {"EndEntryAtFFFFFFF0", {list_at(0xFFFFFFF0, {{0, 0}})}, 0xFFFFFFF0, EFI_SUCCESS, false},
    {"DataEntryAtFFFFFFF0HasNoNextEntry", {kGoodCapsule, list_at(0xFFFFFFF0, {{0x1001, 0x3000}})}, 0xFFFFFFF0,
     EFI_VOLUME_CORRUPTED, true},
    {"DataEntryAtFFFFFFE8HasNoNextEntry", {kGoodCapsule, list_at(0xFFFFFFE8, {{0x1001, 0x3000}})}, 0xFFFFFFE8,
     EFI_VOLUME_CORRUPTED, true},
    {"DataEntryAtFFFFFFE4ReachedByContinuation",
     {kGoodCapsule, list_at(0x2000, {{0x1001, 0x3000}, {0, 0xFFFFFFE4}}), list_at(0xFFFFFFE4, {{0x10, 0x5000}})},
     0x2000, EFI_VOLUME_CORRUPTED, true},
    {"LastArrayEndsAtFourGiB",
     {kGoodCapsule, list_at(0x2000, {{0x1001, 0x3000}, {0, 0xFFFFFFE0}}),
      list_at(0xFFFFFFE0, {{0x10, 0x5000}, {0x10, 0x5000}})},
     0x2000, EFI_VOLUME_CORRUPTED, true},

    // A first block too short for its header, or a header past 4 GiB, is not read.
    {"FirstBlockShorterThanHeader", {bytes_at(0x3FF8, {0, 0, 0, 0, 0, 0, 0, 0}), list_at(0x2000, {{8, 0x3FF8}, {0, 0}})},
     0x2000, EFI_VOLUME_CORRUPTED, true},
    {"FirstHeaderRunsPastFourGiB", {bytes_at(0xFFFFFFF0, std::vector<uint8_t>(16)), list_at(0x2000, {{0x20, 0xFFFFFFF0}, {0, 0}})},
     0x2000, EFI_VOLUME_CORRUPTED, true},
    {"FirstHeaderEndsAtFourGiB", {capsule_at(0xFFFFFFE8, {.size = 24}), list_at(0x2000, {{24, 0xFFFFFFE8}, {0, 0}})},
     0x2000, EFI_SUCCESS, false},
};  // clang-format on

class ListCheck : public testing::TestWithParam<ListCase> {};

TEST_P(ListCheck, LeavesOnlyItsVerdict) {
  const ListCase &c = GetParam();
  // Guarded always: nothing but what the case placed may be read.
  Platform platform(Scenario{.memory = c.memory, .guarded = true});
  capsule_sim::RunResult result = check_block_list(platform, c.list);

  ASSERT_FALSE(result.fault) << "read at " << capsule_sim::hex32(*result.fault);
  EXPECT_EQ(result.status, c.status);
  ASSERT_EQ(platform.status_codes().size(), c.reported ? 1u : 0u);
  if (c.reported) expect_corrupted_list_code(platform.status_codes()[0]);
  std::vector<capsule_sim::Callee> expected_calls;
  if (c.reported) expected_calls.push_back(Service::ReportStatusCode);
  EXPECT_EQ(platform.call_sequence(), expected_calls);
}

// The generated suite is called Lists/ListCheck and takes each case's name as the test name, so a
// new case needs a unique name made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Lists, ListCheck, testing::ValuesIn(kListCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The list at 0x2000 continues to itself, so the check must report it, and the report service is
// made to fail with EFI_DEVICE_ERROR. The caller still gets the list's verdict and not the
// service's error, and the attempt is recorded once, without a retry.
TEST(ListCheck, StatusCodeServiceFailingChangesNothing) {
  Platform platform(
      prepared({.memory = {list_at(0x2000, {{0, 0x2000}})}, .fail = {{Service::ReportStatusCode, EFI_DEVICE_ERROR}}}));
  EXPECT_EQ(check_block_list(platform, 0x2000).status, EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(platform.status_codes().size(), 1u);
}

// A long list whose entries are each read once: a million data entries pass, and the
// same list closed into a loop at its far end is caught.
class LongList : public testing::Test {
 protected:
  // Descriptors take 16 bytes, so the list fills 16 MiB from 0x01000000 up to 0x02000000, clear of
  // the capsule at 0x3000 and far below 4 GiB.
  static constexpr uint32_t kEntries = 1u << 20;
  static constexpr uint32_t kList = 0x01000000;

  // The first entry describes the good capsule, since its header is tested. The others point at
  // 0x5000, where nothing is placed, because their data is not read. The caller picks the last
  // entry: {0, 0} ends the list, {0, address} continues it elsewhere.
  std::vector<Descriptor> entries(Descriptor last) {
    std::vector<Descriptor> list(kEntries, {0x10, 0x5000});
    list.front() = {0x1001, 0x3000};
    list.back() = last;
    return list;
  }
};

TEST_F(LongList, MillionEntriesAreAccepted) {
  Platform platform(prepared({.memory = {kGoodCapsule, list_at(kList, entries({0, 0}))}}));
  EXPECT_EQ(check_block_list(platform, kList).status, EFI_SUCCESS);
  EXPECT_TRUE(platform.status_codes().empty());
}

// The continuation leads to the second entry, at kList + 16, so the first lies outside the loop. A
// check that compared positions with the start of the list alone would go round for ever.
TEST_F(LongList, LoopAtTheFarEndIsCaught) {
  Platform platform(prepared({.memory = {kGoodCapsule, list_at(kList, entries({0, kList + 16}))}}));
  EXPECT_EQ(check_block_list(platform, kList).status, EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(platform.status_codes().size(), 1u);
}

}  // namespace
}  // namespace capsule_test
