// The one runner of the scenario suite: a set of cases (scenario files and the capsule cases
// the suite describes) run through the simulator binary in one or more ways (the host, the
// host in guarded memory, the IA32 image, a dispatch from flash, the emulated PC), several at
// a time, each run compared with the host's run of the same case by the rules of its way.
// Per way it counts what ran, what could not be placed (and why), the deepest stack, and
// every difference, by the case's name and the first field of the report that differs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "process.h"

namespace capsule_suite {

using json = nlohmann::json;
namespace fs = std::filesystem;

struct Case {
  std::string name;                    // the scenario file's stem, or "NAME (capsule)"
  std::vector<std::string> arguments;  // after the simulator: the scenario or --capsule FILE, and --json
  fs::path scenario;                   // the scenario file; empty for a capsule case
  bool memory_discovered = true;       // false when the scenario leaves the memory-discovered PPI out
  fs::path folder;                     // where its runs run; empty: where the runner does
};

// How a dispatch from flash is compared with the host's run.
enum class Dispatch {
  Whole,             // field by field
  DispatchedOrNot,   // only whether the module ran: the built-in module always does
  WithoutExecution,  // field by field but how the entry was called (built in, in place, relocated)
};

struct Rules {
  // Two builds of the module may touch a different first byte of the page that faults.
  bool fault_by_page = false;
  // Fields of this way's report that the host's run does not have or cannot have alike.
  std::vector<std::string> aside;
  Dispatch dispatch = Dispatch::Whole;
  // Words of this way's report for memory only its machine has, each read as the host's words
  // for the same read ({"in the test firmware's own memory ...", "where nothing was placed"}).
  std::vector<std::pair<std::string, std::string>> words;
  // Calls (a service and the GUID it was given, as the report writes them) that this way's
  // report holds and the host's does not: another PEIM's own, in the module's run or before it.
  std::vector<std::pair<std::string, std::string>> other_calls;
};

struct Way {
  std::string name;                  // "host guarded", "image", "flash in place", ...
  std::vector<std::string> options;  // after the case's arguments
  bool guarded = false;       // this way's run in guarded memory (a copy of the scenario asks for it)
  bool host_guarded = false;  // and the host's run it is compared with
  Rules rules;
  // Options the host's run of a case takes beyond the case's own; none when not given.
  std::function<std::vector<std::string>(const Case &)> host_options;
  // The host's own copy of a case, written into the folder given, for a case whose host run
  // must hold what only this way's machine has (the emulated PC's flash, where the scenario
  // reads it); none when not given or when it gives none. Either makes the host's run the way's
  // own, held to no expected results.
  std::function<std::optional<Case>(const Case &, const fs::path &)> host_adapt;
  // This way's copy of a case, written into the folder given (the host's run keeps the case as
  // it is); none when not given.
  std::function<Case(const Case &, const fs::path &)> adapt;
  // The cases this way checks on their own rather than against the host; none when not given.
  std::function<bool(const Case &)> alone;
  // A check of this way's run of a case beyond the comparison (the only one for a case alone):
  // why the run is wrong, or nothing.
  std::function<std::optional<std::string>(const Case &, const capsule_test::ProcessResult &)> check;
  // The cases it checks alone held to their expected results (Suite::expected) all the same.
  bool held_alone_to_expected = false;
  // Its runs given to the simulator as one --batch list (tools/qemu_batch.h): on the emulated
  // PC, all its boots in as few QEMU starts as they need.
  bool batched = false;
};

struct Difference {
  std::string case_name;
  std::string field;  // "exit status", "standard error", "report" or a path in the report
  std::string host;   // the field's value in each run
  std::string way;
  std::string detail;  // both runs whole
};

struct WayFigures {
  std::string way;
  size_t ran = 0;      // compared or checked
  size_t checked = 0;  // of those, checked on their own rather than compared
  std::vector<std::pair<std::string, std::string>> unplaced;  // case, why
  size_t reports = 0;                                         // runs that gave a JSON report
  std::chrono::milliseconds report_time{0};                   // the time those runs took together
  std::chrono::microseconds cpu{0};  // a batched way's: the CPU its runs took, QEMU's included
  uint64_t deepest_stack = 0;
  std::string deepest_case;
  std::vector<Difference> differences;
};

struct Suite {
  std::string simulator;
  std::vector<Case> cases;
  unsigned at_a_time = 4;
  fs::path scratch;  // guarded copies of the scenarios go here
  // The expected results of a case, by its name (a CASE.expect.json beside its scenario):
  // every way's run of it is held to them, as well as compared with the host's.
  std::map<std::string, json> expected;
};

// The field of a difference from the expected results begins with this.
inline constexpr std::string_view kExpectedResults = "expected results: ";

// Where a run differs from the expected results of a CASE.expect.json (its "exit" status,
// default 0; one line on standard error and nothing on standard output for a refused input;
// its "report", a subset of the report matched key by key and list by list, seen through the
// way's rules; its "stdout" and "stderr" texts, each of which must appear): the first field
// that differs ("exit status", "report.walk.data_blocks", "stderr"), with the expected value
// in `host` and the run's in `way`; nothing when the run is as expected.
std::optional<Difference> against_expectation(const Rules &rules, const Case &c, const json &expected,
                                              const capsule_test::ProcessResult &run);

// The expected results in a folder: each CASE.expect.json as its case, run as it asks (its
// scenario beside it, its "args", its capsule file), to hold the host's run to; and, by case
// name, those beside a scenario of `cases` that ask for it as it stands (--json), which every
// way's run of it is held to too. Throws std::runtime_error naming a file that is no JSON
// object.
struct Expectations {
  std::vector<Case> host_cases;
  std::map<std::string, json> of_host;
  std::map<std::string, json> of_every_way;
};
Expectations expectations_beside(const fs::path &folder, const std::vector<Case> &cases, const fs::path &scratch);

// The cases of a folder: every SCENARIO.json (not *.expect.json) in name order, and, when asked,
// the capsule case of every CASE.expect.json that describes one and runs it (written to scratch).
std::vector<Case> cases_in(const fs::path &folder, const fs::path &scratch, bool capsule_cases);

// The case a CASE.expect.json runs as it stands: its scenario (when given), the capsule file it
// describes (written to scratch) and its "args" (default --json).
Case expect_case(const fs::path &expect_file, const fs::path &scenario, const fs::path &scratch);

// Every case in every way; the host's runs are shared between ways that take the same one.
std::vector<WayFigures> run_suite(const Suite &suite, const std::vector<Way> &ways);

// The module's entry in a report's dispatch (the PEIM of its file GUID), or none.
const json *module_entry(const json &report);

// The report as a way's rules compare it; the text itself when it is no JSON.
json comparable(const std::string &out, const Rules &rules);

// The first place where two values differ ("calls[3]", "dispatch.peims[0].outcome"), or
// nothing when they are the same.
std::optional<std::string> first_difference(const json &host, const json &way, const std::string &path = "");

// "DIFFERENT NAME (WAY): FIELD: host VALUE, WAY VALUE" and both runs whole.
void print_difference(std::ostream &out, const std::string &way, const Difference &difference);

// The figures of a way in the runner's own words, one line each.
void print_figures(std::ostream &out, const WayFigures &figures);

}  // namespace capsule_suite
