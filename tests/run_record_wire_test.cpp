// The records of a run as a confined child sends them to its parent: a run comes back as it
// went, and a stream cut short or followed by stray bytes is refused, never half read.
#include <gtest/gtest.h>

#include "fixture.h"
#include "sim/run_record_wire.h"
#include "tools/report.h"
#include "tools/scenario_json.h"

namespace capsule_test {
namespace {

using capsule_sim::RunRecord;
using capsule_sim::RunResult;

// The built-in flash-update boot: calls with every kind of value, pages, a copy, a HOB and
// a hand-off.
struct DefaultRun {
  Scenario scenario = prepared(capsule_tool::parse_scenario(capsule_tool::default_scenario_text()));
  Platform platform{scenario};
  RunResult result = platform.run_entry(CapsuleHandoffPeimEntry);

  nlohmann::ordered_json report(const RunRecord &record, const RunResult &run) {
    capsule_tool::RunReport report;
    report.entry_boot_mode = scenario.boot_mode;
    report.boot = capsule_tool::model_boot(platform.memory(), scenario.variable, platform.layout().hob_list);
    report.record = &record;
    report.result = run;
    return capsule_tool::json_report(report);
  }
};

TEST(RunRecordWire, ARunComesBackAsItWent) {
  DefaultRun run;
  ASSERT_FALSE(run.platform.calls().empty());
  RunResult result;
  RunRecord record;
  capsule_sim::decode_run(capsule_sim::encode_run(run.result, run.platform.record()), result, record);
  EXPECT_EQ(run.report(record, result), run.report(run.platform.record(), run.result));
}

TEST(RunRecordWire, RefusesEveryCutAndStrayBytes) {
  DefaultRun run;
  std::vector<uint8_t> bytes = capsule_sim::encode_run(run.result, run.platform.record());
  RunResult result;
  RunRecord record;
  for (size_t length = 0; length < bytes.size(); ++length) {
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_THROW(capsule_sim::decode_run(cut, result, record), capsule_sim::WireError) << "cut at " << length;
  }
  bytes.push_back(0);
  EXPECT_THROW(capsule_sim::decode_run(bytes, result, record), capsule_sim::WireError);
}

}  // namespace
}  // namespace capsule_test
