// The suite runner over a simulator that changes its report in one way: a difference found and
// named by its first field, a case that cannot be placed counted and not failed, a fault
// compared by its page where the way asks, and nothing left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "suite_runner.h"
#include "suite_ways.h"

namespace {

using namespace capsule_suite;

// The real simulator, but a run given --altered changes: capsule_hob reports another boot mode,
// guarded_fault faults 0xFDC bytes further on (its page the same), and any scenario named
// unplaceable cannot be placed. --other-page moves the fault into the next page instead.
const char kAlteringSimulator[] = R"(#!/bin/sh
real="$1"; shift
case " $* " in *" --altered "*|*" --other-page "*) ;; *) exec "$real" "$@" ;; esac
case " $* " in *" --other-page "*) fault=0x0010A014 ;; *) fault=0x00109FF0 ;; esac
case "$*" in *unplaceable*) echo "capsule-handoff-sim: the page at 0xFFFFF000 cannot keep its place in this 32-bit process" >&2; exit 2 ;; esac
mode=0x00000012; case "$*" in *capsule_hob*) mode=0x00000011 ;; esac
for a do shift; case "$a" in --altered|--other-page) ;; *) set -- "$@" "$a" ;; esac; done
out=$("$real" "$@"); status=$?
printf '%s\n' "$out" | sed -e "s/\"boot_mode\": \"0x00000012\"/\"boot_mode\": \"$mode\"/" -e "s/\"fault\": \"0x00109014\"/\"fault\": \"$fault\"/"
exit $status
)";

class SuiteRunner : public testing::Test {
 protected:
  void SetUp() override {
    scratch_ = scratch_folder("suite_runner_test");
    folder_ = scratch_ / "scenarios";
    fs::create_directories(folder_);
    for (const char *name : {"capsule_hob", "guarded_fault"}) {
      fs::copy_file(fs::path(CAPSULE_SCENARIOS) / (std::string(name) + ".json"), folder_ / (std::string(name) + ".json"));
    }
    fs::copy_file(fs::path(CAPSULE_SCENARIOS) / "capsule_hob.json", folder_ / "unplaceable.json");
    wrapper_ = scratch_ / "altering-sim";
    std::ofstream(wrapper_) << kAlteringSimulator;
    chmod(wrapper_.c_str(), 0755);
    // The wrapper takes the real simulator as its first argument, before the case's.
    std::ofstream(scratch_ / "sim") << "#!/bin/sh\nexec " << wrapper_.string() << " " << CAPSULE_HANDOFF_SIM
                                    << " \"$@\"\n";
    chmod((scratch_ / "sim").c_str(), 0755);
    suite_ = {(scratch_ / "sim").string(), cases_in(folder_, scratch_, false), 3, scratch_ / "run", {}};
  }
  void TearDown() override { fs::remove_all(scratch_); }

  std::vector<std::string> folder_listing() const {
    std::vector<std::string> names;
    for (const auto &entry : fs::recursive_directory_iterator(scratch_)) names.push_back(entry.path().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path scratch_, folder_, wrapper_;
  Suite suite_;
};

TEST_F(SuiteRunner, NamesEachDifferenceByItsFirstFieldAndCountsWhatCannotBePlaced) {
  struct WayCase {
    const char *option;
    bool fault_by_page;
    bool guarded;
    std::vector<std::pair<std::string, std::string>> differences;  // case, field
  };
  const WayCase ways[] = {
      {"--altered", true, false, {{"capsule_hob", "boot_mode"}}},  // the fault's page is the same
      {"--altered", false, false, {{"capsule_hob", "boot_mode"}, {"guarded_fault", "fault"}}},
      {"--other-page", true, false, {{"capsule_hob", "boot_mode"}, {"guarded_fault", "fault"}}},
      {"--altered", true, true, {{"capsule_hob", "boot_mode"}}},  // on guarded copies of the scenarios
  };
  std::vector<Way> run;
  for (const WayCase &w : ways) {
    Way way;
    way.name = std::string(w.option) + (w.fault_by_page ? " by page" : "") + (w.guarded ? " guarded" : "");
    way.options = {w.option};
    way.rules.fault_by_page = w.fault_by_page;
    way.guarded = w.guarded;
    run.push_back(way);
  }
  std::vector<std::string> before = folder_listing();
  std::vector<WayFigures> figures = run_suite(suite_, run);
  ASSERT_EQ(figures.size(), std::size(ways));
  for (size_t i = 0; i < figures.size(); ++i) {
    SCOPED_TRACE(figures[i].way);
    EXPECT_EQ(figures[i].ran, 2u);
    ASSERT_EQ(figures[i].unplaced.size(), 1u);
    EXPECT_EQ(figures[i].unplaced[0].first, "unplaceable");
    EXPECT_NE(figures[i].unplaced[0].second.find("cannot keep its place"), std::string::npos);
    std::vector<std::pair<std::string, std::string>> found;
    for (const Difference &d : figures[i].differences) found.push_back({d.case_name, d.field});
    EXPECT_EQ(found, ways[i].differences);
  }
  // The values of the first field, as each run has it.
  const Difference &boot_mode = figures[0].differences[0];
  EXPECT_EQ(boot_mode.host, "\"0x00000012\"");
  EXPECT_EQ(boot_mode.way, "\"0x00000011\"");
  EXPECT_EQ(figures[1].differences[1].way, "\"0x00109FF0\"");
  // Nothing is left of the runs: no guarded copy, no output file; the scenarios are as they were.
  EXPECT_EQ(folder_listing(), before);
}

TEST_F(SuiteRunner, TheHostInGuardedMemoryAnswersAsTheHost) {
  suite_.simulator = CAPSULE_HANDOFF_SIM;
  suite_.cases = cases_in(CAPSULE_SCENARIOS, scratch_, false);
  WayFigures figures = run_suite(suite_, {host_guarded_way()})[0];
  EXPECT_GT(figures.ran, 50u);
  EXPECT_TRUE(figures.unplaced.empty());
  for (const Difference &d : figures.differences) ADD_FAILURE() << d.case_name << ": " << d.field;
}

// A user's folder: one scenario whose expected results hold and one whose do not. The host's
// run and every way's are held to them, and the one that does not hold is named by its first
// field, with both values; an expectation of another exit status is named by it first.
TEST_F(SuiteRunner, HoldsEachWayToTheExpectedResultsBesideTheScenarios) {
  fs::path folder = scratch_ / "mine";
  fs::create_directories(folder);
  for (const char *name : {"single_block", "two_blocks"}) {
    fs::copy_file(fs::path(CAPSULE_SCENARIOS) / (std::string(name) + ".json"), folder / (std::string(name) + ".json"));
  }
  std::ofstream(folder / "single_block.expect.json") << R"({"exit": 0, "report": {"handed_off": "0x1FFFE000"}})";
  std::ofstream(folder / "two_blocks.expect.json")
      << R"({"exit": 1, "report": {"status": "0x8000000E", "walk": {"entries_seen": 3, "data_blocks": 1}}})";
  suite_.simulator = CAPSULE_HANDOFF_SIM;
  suite_.cases = cases_in(folder, scratch_, false);
  Expectations expected = expectations_beside(folder, suite_.cases, scratch_);
  ASSERT_EQ(expected.host_cases.size(), 2u);
  EXPECT_EQ(expected.of_every_way.size(), 2u);
  suite_.expected = expected.of_every_way;
  for (const WayFigures &figures : run_suite(suite_, {host_guarded_way()})) {
    EXPECT_EQ(figures.ran, 2u);
    ASSERT_EQ(figures.differences.size(), 1u) << figures.way;
    const Difference &wrong = figures.differences[0];
    EXPECT_EQ(wrong.case_name, "two_blocks");
    EXPECT_EQ(wrong.field, "expected results: report.walk.data_blocks");
    EXPECT_EQ(wrong.host, "1");
    EXPECT_EQ(wrong.way, "2");
  }
  std::ofstream(folder / "two_blocks.expect.json") << R"({"exit": 0, "report": {"walk": {"data_blocks": 1}}})";
  suite_.expected = expectations_beside(folder, suite_.cases, scratch_).of_every_way;
  WayFigures exit = run_suite(suite_, {host_guarded_way()})[0];
  ASSERT_EQ(exit.differences.size(), 1u);
  EXPECT_EQ(exit.differences[0].field, "expected results: exit status");
  std::ofstream(folder / "two_blocks.expect.json") << "[1, 2]";
  EXPECT_THROW(expectations_beside(folder, suite_.cases, scratch_), std::runtime_error);
}

TEST(FirstDifference, IsThePathOfTheFirstFieldThatDiffers) {
  using nlohmann::json;
  struct Row {
    const char *host;
    const char *way;
    std::optional<std::string> field;
  };
  const Row rows[] = {
      {R"({"a":1,"b":[1,2]})", R"({"a":1,"b":[1,2]})", std::nullopt},
      {R"({"a":1,"b":[1,2]})", R"({"a":1,"b":[1,3]})", "b[1]"},
      {R"({"a":1,"b":[1,2]})", R"({"a":1,"b":[1,2,3]})", "b[2]"},
      {R"({"a":1,"b":[1,2]})", R"({"a":1})", "b"},
      {R"({"a":1})", R"({"a":1,"c":null})", "c"},
      {R"({"d":{"peims":[{"o":"ran"}]}})", R"({"d":{"peims":[{"o":"never"}]}})", "d.peims[0].o"},
      {R"({"a":"1"})", R"({"a":1})", "a"},
      {R"({"a":1})", R"("not a report")", ""},
  };
  for (const Row &row : rows) {
    EXPECT_EQ(first_difference(json::parse(row.host), json::parse(row.way)), row.field) << row.host << " / " << row.way;
  }
}

TEST(Comparable, KeepsADispatchAsDispatchedOrNotAndAFaultAsItsPage) {
  Rules rules;
  rules.dispatch = Dispatch::DispatchedOrNot;
  rules.fault_by_page = true;
  std::string ran = R"({"dispatch":{"execution":"in_place","peims":[{"name":"C985EBD2-EEB7-41A7-A877-66BA19942AB1",
                      "outcome":"ran"}]},"fault":"0x00109014","reason":"at 0x00109014"})";
  std::string built_in = R"({"dispatch":null,"fault":"0x00109FF0","reason":"at 0x00109FF0"})";
  std::string not_run = R"({"dispatch":{"peims":[{"name":"C985EBD2-EEB7-41A7-A877-66BA19942AB1",
                          "outcome":"never_satisfied"}]},"fault":null})";
  EXPECT_EQ(comparable(ran, rules), comparable(built_in, rules));
  EXPECT_EQ(comparable(ran, rules)["fault"], "page 265");
  EXPECT_EQ(first_difference(comparable(built_in, rules), comparable(not_run, rules)), "dispatch");
}

}  // namespace
