// The module answers a list with its status alone and, for a fault in the list's structure,
// a status code; the tools' walk of the list (tools/list_walk) names the test that failed.
// The tests themselves are the module's own (capsule_handoff/descriptor_list_rules.h); the
// order the walk applies them in, what it reads and where it stops are the walk's, and
// these tests hold them to the module's answer, list by list: on the list of every
// scenario of the suite, and on lists drawn at random from continuation entries, zero
// addresses, misplaced entries, blocks that wrap, and arrays against the top of 4 GiB.
// Every list is checked twice, in guarded memory:
// - as placed: the walk finds something unplaced exactly when the module faults on it;
// - with what the walk read opened: the module then reads nothing more, and both reach
//   the same verdict.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "fixture.h"
#include "model/list_walk.h"
#include "model/run_model.h"
#include "scenario/scenario_json.h"

namespace capsule_test {
namespace {

using capsule_sim::hex32;
using capsule_sim::Service;
using capsule_tool::Verdict;

const char *verdict_name(Verdict verdict) {
  switch (verdict) {
    case Verdict::Accepted: return "accepted";
    case Verdict::Corrupted: return "corrupted, with a status code";
    case Verdict::HeaderRejected: return "rejected for its first header, without a status code";
    case Verdict::Unknown: return "unknown";
  }
  return "?";
}

// The module's verdict as its caller sees it: the status, the status code report, and the
// services called, which must be nothing but that report.
std::optional<Verdict> module_verdict(const Platform &platform, const capsule_sim::RunResult &result,
                                      std::string &odd) {
  const auto &codes = platform.status_codes();
  std::vector<capsule_sim::Callee> report_only = {Service::ReportStatusCode};
  if (result.status == EFI_SUCCESS && codes.empty() && platform.call_sequence().empty()) return Verdict::Accepted;
  if (result.status == EFI_VOLUME_CORRUPTED && codes.empty() && platform.call_sequence().empty()) {
    return Verdict::HeaderRejected;
  }
  if (result.status == EFI_VOLUME_CORRUPTED && codes.size() == 1 && platform.call_sequence() == report_only) {
    expect_corrupted_list_code(codes[0]);
    return Verdict::Corrupted;
  }
  odd = "status " + capsule_tool::describe_status(result.status.value_or(0)) + ", " + std::to_string(codes.size()) +
        " status codes, " + std::to_string(platform.call_sequence().size()) + " calls";
  return std::nullopt;
}

Scenario guarded(Scenario scenario) {
  scenario.guarded = true;
  return scenario;
}

// Checks one list both ways and returns the walk's verdict and fault, for the tally.
capsule_tool::ListWalk expect_same_verdict(const Scenario &memory, uint32_t list, const std::string &name) {
  SCOPED_TRACE(name + ", list at " + hex32(list));

  // As placed: the walk stops on unplaced memory exactly where the module faults.
  capsule_tool::ListWalk as_placed;
  {
    Platform walked(guarded(memory));
    as_placed = capsule_tool::walk_list(walked.memory(), list);
  }
  {
    Platform platform(guarded(memory));
    capsule_sim::RunResult result = check_block_list(platform, list);
    EXPECT_EQ(as_placed.verdict == Verdict::Unknown, result.fault.has_value())
        << "walk: " << as_placed.fault.value_or("no fault") << "; module "
        << (result.fault ? "read " + hex32(*result.fault) : std::string("read only what was placed"));
  }

  // Opened: whatever the walk read may be read, and nothing else.
  Platform platform(guarded(memory));
  capsule_tool::ListWalk walk = capsule_tool::walk_list(platform.memory(), list, true);
  EXPECT_NE(walk.verdict, Verdict::Unknown) << *walk.fault;
  capsule_sim::RunResult result = check_block_list(platform, list);
  if (result.fault) {
    ADD_FAILURE() << "the module read " << hex32(*result.fault) << ", which the walk did not";
    return as_placed;
  }
  std::string odd;
  std::optional<Verdict> verdict = module_verdict(platform, result, odd);
  if (!verdict) {
    ADD_FAILURE() << "the module answered " << odd;
  } else {
    EXPECT_EQ(*verdict, walk.verdict) << "module: " << verdict_name(*verdict) << "; walk: "
                                      << verdict_name(walk.verdict) << " (" << walk.fault.value_or("no fault") << ")";
  }
  return as_placed;
}

TEST(ListWalkVerdict, EveryScenarioOfTheSuite) {
  std::map<Verdict, int> verdicts;
  int lists = 0;
  for (const auto &file : std::filesystem::directory_iterator(CAPSULE_SCENARIOS)) {
    std::string path = file.path().string();
    if (path.size() < 5 || path.ends_with(".expect.json") || !path.ends_with(".json")) continue;
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    Scenario boot;
    try {
      boot = capsule_tool::parse_scenario(text.str());
      Platform placeable(guarded(boot));
    } catch (const std::exception &) {
      continue;  // an input the tools refuse, which no module run follows
    }
    auto value = capsule_tool::update_variable_value(boot.variable);
    if (!value || Low32Bits(*value) == 0) continue;
    ++lists;
    ++verdicts[expect_same_verdict(boot, Low32Bits(*value), file.path().filename().string()).verdict];
  }
  // The suite keeps lists of each outcome: a lost directory or a parser that refuses every
  // file would otherwise pass here unseen.
  EXPECT_GE(lists, 20);
  EXPECT_GE(verdicts[Verdict::Accepted], 1);
  EXPECT_GE(verdicts[Verdict::Corrupted], 1);
  EXPECT_GE(verdicts[Verdict::HeaderRejected], 1);
}

// Lists drawn from a few arrays, low in memory and against the top of 4 GiB, whose entries
// point at each other, at capsule headers of each kind, and at places where the rules
// bite: misplaced entries, unplaced memory, addresses with high bits, blocks that wrap or
// just fit.
class ListDraw {
 public:
  explicit ListDraw(uint64_t seed) : random_(seed) {}

  struct Drawn {
    Scenario memory;
    uint32_t list = 0;
  };

  Drawn next() {
    Drawn drawn;
    for (const Slot &slot : kSlots) {
      size_t count = 1 + pick(slot.most);
      std::vector<Descriptor> entries;
      for (size_t i = 0; i < count; ++i) entries.push_back(entry(slot.address + 16 * i));
      drawn.memory.memory.push_back(list_at(slot.address, std::move(entries)));
    }
    drawn.memory.memory.push_back(capsule_at(0x4000, {.guid = guid(), .flags = flags(), .size = 0x100}));
    drawn.memory.memory.push_back(capsule_at(0x5000, {.guid = guid(), .flags = flags(), .size = 0x100}));
    // A header whose Flags lie on the page after it, where nothing is placed.
    drawn.memory.memory.push_back(bytes_at(0x6FF0, std::vector<uint8_t>(16)));
    drawn.list = one_of(start_places());
    return drawn;
  }

 private:
  struct Slot {
    uint32_t address;
    size_t most;  // entries at most
  };
  // Two arrays share a page, one at 4-but-not-8 placement; the last may end exactly at
  // 4 GiB, so that the step past an entry at 0xFFFFFFE0 is the last one allowed. Entered at
  // 0x24 into it (at 0xFFFFFFE4), a walk steps past 4 GiB after its second entry.
  static constexpr Slot kSlots[] = {{0x2000, 6}, {0x2104, 4}, {0x8000, 3}, {0xFFFFFF80, 3}, {0xFFFFFFC0, 4}};

  std::vector<uint32_t> start_places() const {
    return {0x2000, 0x2104, 0x8000, 0xFFFFFF80, 0xFFFFFFC0, 0xFFFFFFE4, 0x2002, 0xFFFFFFF0, 0xFFFFFFF4, 0xFFFFFFFC};
  }

  size_t pick(size_t count) { return std::uniform_int_distribution<size_t>(0, count - 1)(random_); }
  template <typename T>
  T one_of(const std::vector<T> &values) {
    return values[pick(values.size())];
  }

  EFI_GUID guid() { return pick(3) == 0 ? kOtherCapsuleGuid : EFI_CAPSULE_GUID; }
  uint32_t flags() { return one_of<uint32_t>({0, 0x00010000, 0x00020000, 0x00030000}); }

  uint64_t continuation_target(uint64_t self) {
    uint64_t slot = kSlots[pick(std::size(kSlots))].address;
    return one_of<uint64_t>({slot, slot + 16, slot + 0x24, slot + 1, slot + 2, slot + 3, self, 0xFFFFFFF8, 0xFFFFFFFC,
                             0x1'00000000 | slot, 0x1'00000000, 0x9000});
  }

  uint64_t data_block() {
    return one_of<uint64_t>({0x4000, 0x5000, 0x6FF0, 0x1'00004000, 0xFFFFFFE8, 0xFFFFFFF0, 0x9000, 0x4001});
  }

  uint64_t data_length(uint64_t block) {
    uint64_t low = Low32Bits(block);
    return one_of<uint64_t>({0x1001, 0x100, 0x10, 8, 24, 0x20, ~0ull, 1ull << 32, 0 - low, 0 - low - 1,
                             0x1'00000005});
  }

  Descriptor entry(uint64_t self) {
    switch (pick(8)) {
      case 0: return {one_of<uint64_t>({0, 0x20, 0x100}), 0};  // an end entry, whatever its Length
      case 1:
      case 2: return {0, continuation_target(self)};
      default: {
        uint64_t block = data_block();
        return {data_length(block), block};
      }
    }
  }

  std::mt19937_64 random_;
};

TEST(ListWalkVerdict, DrawnLists) {
  constexpr int kLists = 10000;
  ListDraw draw(25);
  std::map<Verdict, int> verdicts;
  std::map<std::string, int> faults;
  // Each cause the walk names, by the words it names it with.
  const std::vector<std::string> kCauses = {
      "is not at a multiple of 4",
      "does not lie whole below 4 GiB",
      "would not lie whole below 4 GiB",
      "the list never ends",
      "too short for the 24 capsule header bytes",
      "would run past 4 GiB",
      "wraps past the top of the 64-bit address space",
      "does not ask to populate the system table",
      "lack CAPSULE_FLAGS_PERSIST_ACROSS_RESET",
      "where nothing was placed",
  };
  for (int i = 0; i < kLists; ++i) {
    ListDraw::Drawn drawn = draw.next();
    capsule_tool::ListWalk walk = expect_same_verdict(drawn.memory, drawn.list, "drawn list " + std::to_string(i));
    ++verdicts[walk.verdict];
    for (const std::string &cause : kCauses) {
      if (walk.fault && walk.fault->find(cause) != std::string::npos) ++faults[cause];
    }
    if (HasFailure()) break;  // one list is enough to show a disagreement
  }
  // The draw reaches every outcome and every cause, so none of them goes unheld.
  for (Verdict verdict : {Verdict::Accepted, Verdict::Corrupted, Verdict::HeaderRejected, Verdict::Unknown}) {
    EXPECT_GE(verdicts[verdict], 10) << verdict_name(verdict);
  }
  for (const std::string &cause : kCauses) EXPECT_GE(faults[cause], 5) << cause;
}

}  // namespace
}  // namespace capsule_test
