// The one event stream: every kind of event comes back as it went, from the host platform
// as from a hand-made run, and a stream that is cut or damaged anywhere is refused with the
// offset of the event where it stops reading, never half read.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "fixture.h"
#include "sim/event_codec.h"
#include "report/report.h"
#include "scenario/scenario_json.h"

namespace capsule_test {
namespace {

using capsule_sim::CallValue;
using capsule_sim::Field;
using capsule_sim::RunTrace;
using capsule_sim::RunResult;
using capsule_sim::Service;
using capsule_sim::StreamEnd;
using capsule_sim::StreamError;
using capsule_sim::StreamRun;
using capsule_sim::StreamWriter;

constexpr capsule_sim::GuidBytes kSomeBytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// A PPI the decoder knows nothing of.
constexpr EFI_GUID kSomePpi = {0x0B1C2D3E, 0x4F50, 0x6172, {0x83, 0x94, 0xA5, 0xB6, 0xC7, 0xD8, 0xE9, 0xFA}};

// A run with every kind of value and every event a run's stream holds.
RunTrace every_kind() {
  RunTrace record;
  record.calls.push_back({Service::GetVariable,
                          {CallValue::of_name(Field::VariableName, u"CapsuleUpdateData"),
                           CallValue::of_guid(Field::VendorGuid, EFI_CAPSULE_VENDOR_GUID),
                           CallValue::of_number(Field::DataSize, 8)},
                          {CallValue::of_number(Field::DataSize, 8)},
                          EFI_SUCCESS,
                          false,
                          std::nullopt,
                          {}});
  record.calls.push_back({Service::LocatePpi,
                          {CallValue::unreadable_guid(Field::Guid, 0xFFFFF000), CallValue::count(Field::Instance, 3)},
                          {},
                          EFI_NOT_FOUND,
                          false,
                          std::nullopt,
                          {}});
  record.calls.push_back({Service::ReportStatusCode,
                          {CallValue::code(Field::Type, 0x80000002), CallValue::null(Field::CallerId),
                           CallValue::host_pointer(Field::Data)},
                          {},
                          EFI_SUCCESS,
                          false,
                          std::nullopt,
                          {}});
  record.calls.push_back({Service::CopyMem,
                          {CallValue::address(Field::Destination, 0x1FFFE000), CallValue::of_name(Field::Data, u"")},
                          {},
                          std::nullopt,
                          false,
                          std::nullopt,
                          {}});
  record.calls.push_back({Service::FreePages, {}, {}, EFI_UNSUPPORTED, true, std::nullopt, {}});
  record.calls.push_back({Service::CpuIo, {}, {}, std::nullopt, true, std::nullopt, {}});
  // Calls of a PPI's functions, numbered among the services': one with an address whose first
  // bytes were read, an address over nothing readable and a number; one with no argument.
  capsule_sim::ServiceCall ppi_call;
  ppi_call.ppi = capsule_sim::PpiFunction{kSomePpi, 0};
  ppi_call.arguments = {CallValue::address(Field::Data, 0x1FFFE000), CallValue::address(Field::Data, 0xFFFFFFF8),
                        CallValue::count(Field::Data, 7)};
  ppi_call.pointed_at = {kSomeBytes, std::nullopt, std::nullopt};
  ppi_call.status = EFI_WARN_DELETE_FAILURE;
  record.calls.push_back(ppi_call);
  record.calls.push_back({Service::GetBootMode, {}, {}, EFI_ABORTED, false, capsule_sim::PpiFunction{kSomePpi, 3}, {}});
  record.status_codes.push_back({0x80000002, 0x03031001, 0, EFI_CAPSULE_VENDOR_GUID, false});
  record.status_codes.push_back({1, 2, 3, std::nullopt, true});
  record.allocations.push_back({6, 0x123456789, 0x1FFFE000});
  record.copies.push_back({0x1FFFE000, 0x100000, 0x1001});
  record.copies.push_back({0, 0x2000, 0});
  record.copied_kinds = {kSomeBytes, std::nullopt};
  record.created_hobs.push_back({0x0FF00068, 8, 24, 0x1FFFE000, 0x0000000100001001});
  record.created_hobs.push_back({0x0FF00080, 3, 16, std::nullopt, std::nullopt});
  record.boot_mode = BOOT_ASSUMING_NO_CONFIGURATION_CHANGES;
  return record;
}

std::vector<uint8_t> stream_of(const RunResult &result, const RunTrace &record) {
  return capsule_sim::encode_event_stream(result, record);
}

TEST(EventStream, EveryEventKindComesBackAsItWent) {
  RunResult returned;
  returned.status = EFI_NOT_FOUND;
  returned.stack_bytes = 128;
  RunResult faulted;
  faulted.fault = 0xFFFFF000;
  faulted.fault_instruction = 0xFFFE0397;
  RunResult faulted_nowhere;
  faulted_nowhere.fault = 0x5000;
  RunResult at_bound;
  at_bound.fault = 0x0FBFF010;
  at_bound.bound = capsule_sim::BoundReached{capsule_sim::Bound::CallNesting, 32};
  for (const RunResult &result : {returned, faulted, faulted_nowhere, at_bound}) {
    std::vector<uint8_t> bytes = stream_of(result, every_kind());
    StreamRun back = capsule_sim::decode_event_stream(bytes, StreamEnd::Whole);
    // The writer writes every field, so the same bytes again mean every field came back.
    EXPECT_EQ(stream_of(back.result, back.record), bytes);
    EXPECT_TRUE(back.ended);
    EXPECT_EQ(back.result.status, result.status);
    EXPECT_EQ(back.result.fault, result.fault);
    EXPECT_EQ(back.result.fault_instruction, result.fault_instruction);
    EXPECT_EQ(back.result.bound, result.bound);
    EXPECT_EQ(back.result.stack_bytes, result.stack_bytes);
  }
  StreamRun back = capsule_sim::decode_event_stream(stream_of(returned, every_kind()), StreamEnd::Whole);
  ASSERT_EQ(back.record.calls.size(), 8u);
  EXPECT_EQ(back.record.calls[0].arguments[0].name, u"CapsuleUpdateData");
  EXPECT_EQ(back.record.calls[1].arguments[0].kind, CallValue::Kind::UnreadableGuid);
  EXPECT_EQ(back.record.calls[1].arguments[0].number, 0xFFFFF000u);
  EXPECT_EQ(back.record.calls[2].arguments[2].kind, CallValue::Kind::HostPointer);
  EXPECT_FALSE(back.record.calls[3].status.has_value());
  EXPECT_TRUE(back.record.calls[5].unsupported);
  EXPECT_EQ(back.record.allocations[0].pages, 0x123456789u);
  EXPECT_EQ(back.record.created_hobs[0].capsule_length, 0x0000000100001001u);
  EXPECT_FALSE(back.record.created_hobs[1].capsule_base.has_value());
  EXPECT_EQ(back.record.copied_kinds, every_kind().copied_kinds);
  const capsule_sim::ServiceCall &ppi_call = back.record.calls[6];
  ASSERT_TRUE(ppi_call.ppi);
  EXPECT_EQ(*ppi_call.ppi, (capsule_sim::PpiFunction{kSomePpi, 0}));
  ASSERT_EQ(ppi_call.arguments.size(), 3u);
  EXPECT_EQ(ppi_call.arguments[1].kind, CallValue::Kind::Address);
  EXPECT_EQ(ppi_call.arguments[1].number, 0xFFFFFFF8u);
  EXPECT_EQ(ppi_call.arguments[2].kind, CallValue::Kind::Count);
  EXPECT_EQ(ppi_call.pointed_at, every_kind().calls[6].pointed_at);
  EXPECT_EQ(ppi_call.status, EFI_WARN_DELETE_FAILURE);
  EXPECT_EQ(back.record.calls[7].ppi->function, 3u);
  EXPECT_TRUE(back.record.calls[7].arguments.empty());
  EXPECT_FALSE(back.record.calls[7].calls(Service::GetBootMode));
  EXPECT_EQ(back.record.boot_mode, BOOT_ASSUMING_NO_CONFIGURATION_CHANGES);
}

// What only the emulated PC's platform writes: the PEIM it dispatched, a warm reset and the
// boot mode it chose after it.
TEST(EventStream, ThePlatformsEventsComeBack) {
  StreamWriter out;
  out.record(FOUNDATION_EVENT_WARM_RESET, uint32_t{0x0FD12000});
  out.record(FOUNDATION_EVENT_BOOT_MODE_CHOSEN, FOUNDATION_BOOT_MODE_CHOSEN_EVENT{1, 0, 0x12, 7});
  out.record(FOUNDATION_EVENT_DISPATCHED, FOUNDATION_DISPATCHED_EVENT{0xFFFE0365, 0x0FD003FC, 0x0FD20000, 0});
  out.record(FOUNDATION_EVENT_END, nullptr, 0);
  StreamRun back = capsule_sim::decode_event_stream(out.bytes(), StreamEnd::Whole);
  EXPECT_EQ(back.warm_resets, 1u);
  ASSERT_TRUE(back.boot_mode_chosen && back.dispatched);
  EXPECT_TRUE(back.boot_mode_chosen->marker_found);
  EXPECT_FALSE(back.boot_mode_chosen->variable_found);
  EXPECT_EQ(back.boot_mode_chosen->pages_kept, 7u);
  EXPECT_EQ(back.dispatched->entry_point, 0xFFFE0365u);
  EXPECT_EQ(back.dispatched->services_table, 0x0FD20000u);
  EXPECT_FALSE(back.dispatched->depex_satisfied);
  EXPECT_FALSE(back.result.status || back.result.fault);
}

// The stream the host platform itself wrote of the built-in boot is the report's source.
TEST(EventStream, TheHostPlatformsRunReadsAsItsOwnView) {
  Scenario scenario = prepared(capsule_tool::parse_scenario(capsule_tool::default_scenario_text()));
  Platform platform{scenario};
  RunResult result = platform.run_entry(CapsuleHandoffPeimEntry);
  StreamRun back = capsule_sim::decode_event_stream(platform.stream(), StreamEnd::Whole);
  auto report = [&](const RunTrace &record, const RunResult &run) {
    capsule_tool::RunReport report;
    report.entry_boot_mode = scenario.boot_mode;
    report.boot = capsule_tool::model_boot(platform.memory(), scenario.variable, platform.layout().hob_list);
    report.record = &record;
    report.result = run;
    return capsule_tool::json_report(report);
  };
  ASSERT_EQ(back.record.calls.size(), 9u);
  EXPECT_EQ(report(back.record, back.result), report(platform.record(), result));
  EXPECT_EQ(stream_of(back.result, back.record), stream_of(result, platform.record()));
}

// The offset of each event's header in a stream.
std::vector<size_t> event_starts(const std::vector<uint8_t> &bytes) {
  std::vector<size_t> starts;
  for (size_t at = 0; at < bytes.size();) {
    starts.push_back(at);
    uint16_t length;
    std::memcpy(&length, bytes.data() + at + offsetof(FOUNDATION_EVENT_HEADER, Length), sizeof length);
    at += sizeof(FOUNDATION_EVENT_HEADER) + length;
  }
  return starts;
}

// A PEIM that writes, between two calls, an event no decoder knows.
EFI_STATUS EFIAPI WritesAnUnknownEvent(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES **services) {
  EFI_BOOT_MODE mode;
  (*services)->GetBootMode(services, &mode);
  PeiFoundationWriteEvent(PeiFoundationOfRun(), 0x1FF, nullptr, 0);
  return (*services)->GetBootMode(services, &mode);
}

// The host platform reads each event as it is written: one that does not read is refused,
// with its offset, once the run is over, and the view stays refused.
TEST(EventStream, TheHostPlatformsViewRefusesAnEventThatDoesNotRead) {
  Platform platform;
  std::string words;
  try {
    platform.run_entry(WritesAnUnknownEvent);
  } catch (const StreamError &error) {
    words = error.what();
  }
  const std::vector<uint8_t> &bytes = platform.stream();
  size_t unknown = bytes.size();
  for (size_t start : event_starts(bytes)) {
    uint16_t type;
    std::memcpy(&type, bytes.data() + start, sizeof type);
    if (type == 0x1FF) unknown = start;
  }
  ASSERT_LT(unknown, bytes.size());
  EXPECT_EQ(words, "at offset " + capsule_sim::hex(unknown) + ": an event of unknown type 0x1FF");
  EXPECT_THROW(platform.record(), StreamError);
}

std::string refusal(const std::vector<uint8_t> &bytes) {
  try {
    capsule_sim::decode_event_stream(bytes, StreamEnd::Whole);
  } catch (const StreamError &error) {
    return error.what();
  }
  return "(read whole)";
}

TEST(EventStream, EveryCutIsRefusedWithItsOffset) {
  RunResult result;
  result.status = EFI_SUCCESS;
  std::vector<uint8_t> bytes = stream_of(result, every_kind());
  std::vector<size_t> starts = event_starts(bytes);
  for (size_t length = 0; length < bytes.size(); ++length) {
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
    // Cut inside an event, the refusal names that event; cut between two, where the next
    // would begin.
    size_t expected = length;
    for (size_t start : starts) {
      if (start <= length) expected = start;
    }
    std::string words = refusal(cut);
    EXPECT_EQ(words.rfind("at offset " + capsule_sim::hex(expected) + ": ", 0), 0u) << "cut at " << length << ": "
                                                                                    << words;
  }
}

TEST(EventStream, DamagedEventsAreRefusedWithTheirOffset) {
  const std::vector<uint8_t> eight(8, 0);
  const uint8_t guid = static_cast<uint8_t>(CallValue::Kind::Guid);
  const uint8_t number = static_cast<uint8_t>(CallValue::Kind::Number);
  const uint8_t locate = static_cast<uint8_t>(Service::LocatePpi);
  // What lies before the damage: a whole run's events but its end, the same without a
  // result, nothing (so that a call's index is the first), or a whole run's events.
  enum class Before { Run, RunWithoutResult, Nothing, WholeRun };
  auto call = [](uint16_t type, FOUNDATION_CALL_EVENT header, FOUNDATION_CALL_VALUE value,
                 std::vector<uint8_t> payload) {
    return [=](StreamWriter &out) {
      std::vector<uint8_t> body(sizeof header + sizeof value);
      std::memcpy(body.data(), &header, sizeof header);
      std::memcpy(body.data() + sizeof header, &value, sizeof value);
      body.insert(body.end(), payload.begin(), payload.end());
      out.record(type, body.data(), body.size());
    };
  };
  // A PPI call's event with its arguments, cut to `length` bytes of body where one is given.
  auto ppi_call = [](FOUNDATION_PPI_CALL_EVENT header, std::vector<FOUNDATION_PPI_ARGUMENT> arguments,
                     std::optional<size_t> length = std::nullopt) {
    return [=](StreamWriter &out) {
      std::vector<uint8_t> body(sizeof header + arguments.size() * sizeof(FOUNDATION_PPI_ARGUMENT));
      std::memcpy(body.data(), &header, sizeof header);
      if (!arguments.empty()) std::memcpy(body.data() + sizeof header, arguments.data(), body.size() - sizeof header);
      out.record(FOUNDATION_EVENT_PPI_CALL, body.data(), length.value_or(body.size()));
    };
  };
  const uint8_t address = static_cast<uint8_t>(CallValue::Kind::Address);
  const FOUNDATION_PPI_CALL_EVENT one_argument = {0, kSomePpi, 0, 0, 1, 0};
  struct Case {
    const char *name;
    Before before;
    std::function<void(StreamWriter &)> damage;
    size_t damaged_at;  // in the damage's own bytes
    const char *words;
  };
  const Case cases[] = {
      {"unknown type", Before::Run, [](StreamWriter &out) { out.record(0x1FF, nullptr, 0); }, 0,
       "an event of unknown type 0x1FF"},
      {"a harness event", Before::Run, [](StreamWriter &out) { out.record(3, nullptr, 0); }, 0,
       "an event of unknown type 0x3"},
      {"body too long", Before::Run, [](StreamWriter &out) { out.record(FOUNDATION_EVENT_RETURNED, uint64_t{0}); }, 0,
       "of 8 bytes, not 4"},
      {"end with a body", Before::Run, [](StreamWriter &out) { out.record(FOUNDATION_EVENT_END, uint8_t{0}); }, 0,
       "an end event with a body"},
      {"flag of 2", Before::Run,
       [](StreamWriter &out) { out.record(FOUNDATION_EVENT_HOB_LEFT, FOUNDATION_BYTES_AT_EVENT{0, 2, {}}); }, 0,
       "a readable flag of 2"},
      {"state of no HOB", Before::Nothing,
       [](StreamWriter &out) { out.record(FOUNDATION_EVENT_HOB_LEFT, FOUNDATION_BYTES_AT_EVENT{0, 1, {}}); }, 0,
       "a HOB never created"},
      {"kind of no copy", Before::Run,
       [](StreamWriter &out) { out.record(FOUNDATION_EVENT_COPY_LEFT, FOUNDATION_BYTES_AT_EVENT{2, 0, {}}); }, 0,
       "a copy never made"},
      {"unknown service", Before::Nothing, call(FOUNDATION_EVENT_CALL, {0, 30, 0, 1, 0}, {0, number, 8}, eight), 0,
       "a call of unknown service 30"},
      {"unknown field", Before::Nothing, call(FOUNDATION_EVENT_CALL, {0, locate, 0, 1, 0}, {24, number, 8}, eight),
       0, "a call value of unknown field 24"},
      {"unknown kind", Before::Nothing, call(FOUNDATION_EVENT_CALL, {0, locate, 0, 1, 0}, {4, 9, 8}, eight), 0,
       "a call value of unknown kind 9"},
      {"a GUID of 8 bytes", Before::Nothing, call(FOUNDATION_EVENT_CALL, {0, locate, 0, 1, 0}, {4, guid, 8}, eight),
       0, "a call value of kind 5 with a payload of 8 bytes"},
      {"a payload past the event", Before::Nothing,
       call(FOUNDATION_EVENT_CALL, {0, locate, 0, 1, 0}, {4, number, 9}, eight), 0,
       "a call value's payload cut short"},
      {"stray bytes after the values", Before::Nothing,
       call(FOUNDATION_EVENT_CALL, {0, locate, 0, 1, 0}, {4, number, 8}, std::vector<uint8_t>(9)), 0,
       "bytes after the values of a call"},
      {"flags on a call's first event", Before::Nothing,
       call(FOUNDATION_EVENT_CALL, {0, locate, FOUNDATION_CALL_HAS_STATUS, 1, 0}, {4, number, 8}, eight), 0,
       "a call event with flags 0x1"},
      {"a call out of order", Before::Nothing, call(FOUNDATION_EVENT_CALL, {5, locate, 0, 1, 0}, {4, number, 8}, eight),
       0, "call 5 where call 0 comes next"},
      {"the end of a call never begun", Before::Nothing,
       call(FOUNDATION_EVENT_CALL_END, {0, locate, FOUNDATION_CALL_HAS_STATUS, 1, 0}, {4, number, 8}, eight), 0,
       "the end of call 0, which did not begin"},
      {"a PPI call's header cut short", Before::Nothing, ppi_call(one_argument, {}, 27), 0,
       "a PPI call event of 27 bytes"},
      {"a PPI call's argument missing", Before::Nothing, ppi_call(one_argument, {}), 0,
       "a PPI call event of 28 bytes for 1 arguments"},
      {"a PPI call's argument cut short", Before::Nothing, ppi_call(one_argument, {{0x1000, address, 0, 0, 0, {}}}, 59),
       0, "a PPI call event of 59 bytes for 1 arguments"},
      {"a PPI call's argument of a kind with no number", Before::Nothing,
       ppi_call(one_argument, {{0x1000, guid, 0, 0, 0, {}}}), 0, "a PPI call's argument of kind 5"},
      {"bytes at a PPI call's number", Before::Nothing, ppi_call(one_argument, {{0x1000, number, 1, 0, 0, {}}}), 0,
       "the bytes at a PPI call's argument that is no address"},
      {"a PPI call's readable flag of 2", Before::Nothing, ppi_call(one_argument, {{0x1000, address, 2, 0, 0, {}}}), 0,
       "a readable flag of 2"},
      {"a PPI call out of order", Before::Nothing, ppi_call({5, kSomePpi, 0, 0, 0, 0}, {}), 0,
       "call 5 where call 0 comes next"},
      {"a PPI call ended as a service's", Before::Nothing,
       [&](StreamWriter &out) {
         ppi_call({0, kSomePpi, 0, 0, 0, 0}, {})(out);
         call(FOUNDATION_EVENT_CALL_END, {0, 0, FOUNDATION_CALL_HAS_STATUS, 1, 0}, {4, number, 8}, eight)(out);
       },
       sizeof(FOUNDATION_EVENT_HEADER) + sizeof(FOUNDATION_PPI_CALL_EVENT), "the end of call 0, which did not begin"},
      {"a second result", Before::RunWithoutResult,
       [](StreamWriter &out) {
         out.record(FOUNDATION_EVENT_RETURNED, FOUNDATION_RETURNED_EVENT{0});
         out.record(FOUNDATION_EVENT_FAULTED, FOUNDATION_FAULTED_EVENT{0x5000, 0, 0, 0, 0, 0});
       },
       sizeof(FOUNDATION_EVENT_HEADER) + sizeof(FOUNDATION_RETURNED_EVENT), "a second end of the run"},
      {"a fault at a bound past the last", Before::RunWithoutResult,
       [](StreamWriter &out) {
         out.record(FOUNDATION_EVENT_FAULTED, FOUNDATION_FAULTED_EVENT{0x5000, 0, 0, FOUNDATION_BOUND_LAST + 1, 32, 0});
       },
       0, "a fault at bound 5"},
      {"an event after the end", Before::WholeRun, [](StreamWriter &out) { out.record(FOUNDATION_EVENT_END, nullptr, 0); },
       0, "an event after the end of the run"},
  };
  RunResult returned;
  returned.status = EFI_SUCCESS;
  auto before = [&](Before kind) {
    std::vector<uint8_t> bytes = stream_of(kind == Before::RunWithoutResult ? RunResult{} : returned, every_kind());
    if (kind == Before::Nothing) bytes.clear();
    if (kind == Before::Run || kind == Before::RunWithoutResult) bytes.resize(bytes.size() - sizeof(FOUNDATION_EVENT_HEADER));
    return bytes;
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> bytes = before(c.before);
    size_t at = bytes.size() + c.damaged_at;
    StreamWriter damage;
    c.damage(damage);
    damage.record(FOUNDATION_EVENT_END, nullptr, 0);
    bytes.insert(bytes.end(), damage.bytes().begin(), damage.bytes().end());
    std::string words = refusal(bytes);
    EXPECT_EQ(words.rfind("at offset " + capsule_sim::hex(at) + ": ", 0), 0u) << c.name << ": " << words;
    EXPECT_NE(words.find(c.words), std::string::npos) << c.name << ": " << words;
  }
}

}  // namespace
}  // namespace capsule_test
