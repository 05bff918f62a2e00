// The platform as a Foundation for any PEIM, not only the capsule module: a stand-in PEIM,
// built only for this test, installs a PPI, is notified of it and locates it, and the run
// reads in the same report as the module's; a call of its PPI's function is recorded as the
// scenario layer's stand-ins record theirs. And the report's notes on 64-bit fields.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fixture.h"
#include "pei/foundation_services.h"
#include "report/report.h"

namespace capsule_test {
namespace {

using capsule_sim::Service;
using capsule_tool::EntryKind;
using capsule_tool::WalkEntry;

// {9C6E2B4A-3D1F-4E7B-A2C5-6F8D0E1B3A47}: a PPI of the stand-in's own.
constexpr EFI_GUID kStandInPpiGuid = {0x9C6E2B4A, 0x3D1F, 0x4E7B, {0xA2, 0xC5, 0x6F, 0x8D, 0x0E, 0x1B, 0x3A, 0x47}};

struct StandInPpi {
  UINT32 Answer;
};

// The test checks this object's address as well as its value: the callback must be given the very
// pointer that was installed, and LocatePpi must lead to the same 42.
constexpr StandInPpi kStandInPpi = {42};
// The interface pointer in a descriptor is not const, hence the cast; nothing here writes through
// it. The terminate flag makes this a list of one.
EFI_PEI_PPI_DESCRIPTOR stand_in_descriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                              &kStandInPpiGuid, const_cast<StandInPpi *>(&kStandInPpi)};
// The entry and the callback have no argument through which to reach the test, so they leave what
// they saw in globals. The test clears this one before its run, so that an earlier notification
// cannot pass for a new one.
const VOID *notified_with = nullptr;
UINT32 located_answer = 0;

EFI_STATUS EFIAPI StandInNotify(const EFI_PEI_SERVICES **, const EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *Ppi) {
  notified_with = Ppi;
  return EFI_SUCCESS;
}

const EFI_PEI_NOTIFY_DESCRIPTOR stand_in_notify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kStandInPpiGuid, StandInNotify};

// Asks to hear of its PPI, installs it, then finds it again as another PEIM would.
EFI_STATUS EFIAPI StandInPeimEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES **PeiServices) {
  const auto *Services = reinterpret_cast<const PEI_FOUNDATION_SERVICES *>(*PeiServices);
  // The request comes before the install, so it is InstallPpi that has to run the callback. Each
  // call is handed PeiServices itself; the cast table only serves to find the functions.
  EFI_STATUS Status = Services->NotifyPpi(PeiServices, &stand_in_notify);
  if (EFI_ERROR(Status)) return Status;
  Status = Services->InstallPpi(PeiServices, &stand_in_descriptor);
  if (EFI_ERROR(Status)) return Status;
  VOID *Ppi = nullptr;
  Status = Services->LocatePpi(PeiServices, &kStandInPpiGuid, 0, nullptr, &Ppi);
  if (EFI_ERROR(Status)) return Status;
  located_answer = static_cast<const StandInPpi *>(Ppi)->Answer;
  // Instances count from zero and one was installed, so this lookup has to fail. Its EFI_NOT_FOUND
  // becomes the status of the whole run, and with the answer stored above it shows that the entry
  // got to its last call.
  return Services->LocatePpi(PeiServices, &kStandInPpiGuid, 1, nullptr, &Ppi);
}

TEST(StandInPeim, InstallsNotifiesAndLocatesItsPpiUnderTheReport) {
  Platform platform(prepared({}));
  notified_with = nullptr;
  capsule_sim::RunResult result = platform.run_entry(StandInPeimEntry);
  EXPECT_EQ(result.status, EFI_NOT_FOUND) << "there is no second instance";
  EXPECT_EQ(notified_with, &kStandInPpi);
  EXPECT_EQ(located_answer, 42u);
  EXPECT_TRUE(platform.ppi_installed(kStandInPpiGuid));
  EXPECT_EQ(platform.call_sequence(),
            (std::vector<capsule_sim::Callee>{Service::NotifyPpi, Service::InstallPpi, Service::LocatePpi, Service::LocatePpi}));

  capsule_tool::RunReport report{
      "a stand-in PEIM", BOOT_ON_FLASH_UPDATE, {}, &platform.record(), result, false, {}, {}};
  std::string text = capsule_tool::text_report(report);
  EXPECT_NE(
      text.find("1. NotifyPpi(NotifyList=(module data), Guid=9C6E2B4A-3D1F-4E7B-A2C5-6F8D0E1B3A47) -> EFI_SUCCESS"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("2. InstallPpi(PpiList=(module data), Guid=9C6E2B4A-3D1F-4E7B-A2C5-6F8D0E1B3A47) -> EFI_SUCCESS"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("4. LocatePpi(Guid=9C6E2B4A-3D1F-4E7B-A2C5-6F8D0E1B3A47, Instance=1) -> EFI_NOT_FOUND"),
            std::string::npos)
      << text;
  EXPECT_EQ(capsule_tool::json_report(report)["calls"][1], "InstallPpi");
}

// A function of the stand-in's own PPI, its third, recorded as the scenario layer's stand-ins
// record theirs: an address over the HOB list, one over nothing, a number, and more arguments
// than a record holds.
UINT64 hob_list_at = 0;
EFI_STATUS EFIAPI StandInPpiFunction(const EFI_PEI_SERVICES **PeiServices) {
  PEI_FOUNDATION *Foundation = PeiFoundationOpenService(PeiServices, &PeiServices);
  const auto address = static_cast<UINT8>(FOUNDATION_VALUE_KIND::Address);
  FOUNDATION_PPI_ARGUMENT Arguments[FOUNDATION_PPI_ARGUMENT_LIMIT + 1] = {
      {hob_list_at, address, 0, 0, 0, {}},
      // What the caller leaves in Readable and Bytes is the Foundation's to fill.
      {0xFFFFF000, address, 1, 0, 0, {0xEE}},
      {5, static_cast<UINT8>(FOUNDATION_VALUE_KIND::Number), 0, 0, 0, {}}};
  for (UINT32 Index = 3; Index <= FOUNDATION_PPI_ARGUMENT_LIMIT; Index++) {
    Arguments[Index] = {Index, static_cast<UINT8>(FOUNDATION_VALUE_KIND::Count), 0, 0, 0, {}};
  }
  return PeiFoundationTracePpiCall(Foundation, &kStandInPpiGuid, 2, Arguments, FOUNDATION_PPI_ARGUMENT_LIMIT + 1,
                                    EFI_WARN_STALE_DATA);
}

EFI_STATUS EFIAPI CallsItsOwnPpiEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES **PeiServices) {
  EFI_BOOT_MODE Mode;
  reinterpret_cast<const PEI_FOUNDATION_SERVICES *>(*PeiServices)->GetBootMode(PeiServices, &Mode);
  return StandInPpiFunction(PeiServices);
}

TEST(StandInPeim, ACallOfAPpiFromOutsideIsNumberedAmongTheCallsAndNamedByItsPlace) {
  Platform platform(prepared({.guarded = true}));
  hob_list_at = platform.layout().hob_list;
  capsule_sim::RunResult result = platform.run_entry(CallsItsOwnPpiEntry);
  EXPECT_EQ(result.status, EFI_WARN_STALE_DATA);
  ASSERT_EQ(platform.calls().size(), 2u);
  const capsule_sim::ServiceCall &call = platform.calls()[1];
  EXPECT_EQ(call.ppi, (capsule_sim::PpiFunction{kStandInPpiGuid, 2}));
  EXPECT_EQ(call.status, EFI_WARN_STALE_DATA);
  ASSERT_EQ(call.arguments.size(), FOUNDATION_PPI_ARGUMENT_LIMIT);
  capsule_sim::GuidBytes phit;
  std::memcpy(phit.data(), platform.memory().pointer(hob_list_at), phit.size());
  EXPECT_EQ(call.pointed_at,
            (std::vector<std::optional<capsule_sim::GuidBytes>>{phit, std::nullopt, std::nullopt, std::nullopt,
                                                                std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_TRUE(capsule_tool::handoffs(platform.record()).empty()) << "not the hand-off PPI";

  capsule_tool::RunReport report{"a stand-in PEIM", BOOT_ON_FLASH_UPDATE, {}, &platform.record(), result, false, {},
                                 {}};
  std::string text = capsule_tool::text_report(report);
  EXPECT_NE(text.find("  2. 9C6E2B4A-3D1F-4E7B-A2C5-6F8D0E1B3A47 function 2(Argument0=" + capsule_sim::hex32(hob_list_at) +
                      ", Argument1=0xFFFFF000, Argument2=0x5, Argument3=3, Argument4=4, Argument5=5, Argument6=6, "
                      "Argument7=7) -> EFI_WARN_STALE_DATA"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Left behind: nothing\n"), std::string::npos) << text;
  auto json = capsule_tool::json_report(report);
  EXPECT_EQ(json["calls"][1], "9C6E2B4A-3D1F-4E7B-A2C5-6F8D0E1B3A47 function 2");
  EXPECT_EQ(json["call_details"][1]["arguments"]["Argument2"], "0x00000005");
  EXPECT_EQ(json["call_details"][1]["arguments"]["Argument7"], 7);
  EXPECT_EQ(json["handed_off"], nullptr);
}

TEST(StandInPeim, InstallPpiRefusesAListThatIsNotOfPpis) {
  Platform platform(prepared({}));
  const EFI_PEI_SERVICES **services = platform.services();
  const auto &table = platform.table();
  // The list is properly ended, but its entry lacks the flag that marks a PPI. The refusal must
  // also leave nothing installed.
  EFI_PEI_PPI_DESCRIPTOR not_a_ppi = {EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kStandInPpiGuid, nullptr};
  EXPECT_EQ(table.InstallPpi(services, &not_a_ppi), EFI_INVALID_PARAMETER);
  EXPECT_EQ(table.InstallPpi(services, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(platform.ppi_installed(kStandInPpiGuid));
  EFI_PEI_PPI_DESCRIPTOR replacement = stand_in_descriptor;
  // The old descriptor was never installed on this platform, so there is nothing to replace; its
  // install in the test above was on a platform of its own.
  EXPECT_EQ(table.ReInstallPpi(services, &stand_in_descriptor, &replacement), EFI_NOT_FOUND);
}

// The PPI database and the notifications registered are bounded: a PEIM that installs or
// registers past the bound is answered EFI_OUT_OF_RESOURCES, as a board's Foundation answers
// it, with nothing of the refused call kept and the rest serving as before; every machine's
// Foundation is this one.
TEST(StandInPeim, InstallPpiAndNotifyPpiPastTheirBoundAreRefusedAndWhatWasKeptServes) {
  static EFI_PEI_PPI_DESCRIPTOR ppis[PEI_FOUNDATION_PPI_LIMIT + 1];
  static EFI_PEI_NOTIFY_DESCRIPTOR notifications[PEI_FOUNDATION_NOTIFY_LIMIT + 1];
  for (EFI_PEI_PPI_DESCRIPTOR &ppi : ppis) ppi = stand_in_descriptor;
  for (EFI_PEI_NOTIFY_DESCRIPTOR &notify : notifications) notify = stand_in_notify;
  Platform platform(prepared({}));
  const EFI_PEI_SERVICES **services = platform.services();
  const auto &table = platform.table();
  PEI_FOUNDATION *foundation = platform.foundation();
  UINT32 installed_before = foundation->PpiCount;
  UINT32 notifications_before = foundation->NotifyCount;
  size_t accepted = 0;
  while (accepted < std::size(ppis) && table.InstallPpi(services, &ppis[accepted]) == EFI_SUCCESS) ++accepted;
  EXPECT_EQ(accepted, PEI_FOUNDATION_PPI_LIMIT - installed_before);
  EXPECT_EQ(foundation->PpiCount, PEI_FOUNDATION_PPI_LIMIT);
  EXPECT_EQ(table.InstallPpi(services, &ppis[accepted]), EFI_OUT_OF_RESOURCES) << "and again";
  accepted = 0;
  while (accepted < std::size(notifications) && table.NotifyPpi(services, &notifications[accepted]) == EFI_SUCCESS)
    ++accepted;
  EXPECT_EQ(accepted, PEI_FOUNDATION_NOTIFY_LIMIT - notifications_before);
  EXPECT_EQ(foundation->NotifyCount, PEI_FOUNDATION_NOTIFY_LIMIT);
  // What was kept still serves: the first PPI installed is found, and the last one refused is not.
  VOID *found = nullptr;
  EXPECT_EQ(table.LocatePpi(services, &kStandInPpiGuid, 0, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, stand_in_descriptor.Ppi);
  EXPECT_EQ(table.LocatePpi(services, &kStandInPpiGuid, PEI_FOUNDATION_PPI_LIMIT - installed_before, nullptr, &found),
            EFI_NOT_FOUND);
}

// Every GUID of a list of two PPIs stays in the JSON report, in the list's order.
TEST(StandInPeim, JsonReportKeepsEachGuidOfAnInstalledList) {
  Platform platform(prepared({}));
  constexpr EFI_GUID second_guid = {0x1B5C7D2E, 0x4A6F, 0x4C3B, {0x9E, 0x8D, 0x7C, 0x6B, 0x5A, 0x49, 0x38, 0x27}};
  // The first entry lacks the terminate flag, so the install goes on to the second, where the flag
  // ends the list. Both share one interface, since only the GUIDs matter here.
  EFI_PEI_PPI_DESCRIPTOR list[2] = {
      {EFI_PEI_PPI_DESCRIPTOR_PPI, &kStandInPpiGuid, const_cast<StandInPpi *>(&kStandInPpi)},
      {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &second_guid,
       const_cast<StandInPpi *>(&kStandInPpi)}};
  ASSERT_EQ(platform.table().InstallPpi(platform.services(), list), EFI_SUCCESS);
  EXPECT_TRUE(platform.ppi_installed(second_guid));

  // The service was called directly and no entry was run, so the result stays at its defaults and
  // the record's one call is found at index 0.
  capsule_tool::RunReport report{"two PPIs", BOOT_ON_FLASH_UPDATE, {}, &platform.record(), {}, false, {}, {}};
  auto arguments = capsule_tool::json_report(report)["call_details"][0]["arguments"];
  EXPECT_EQ(arguments["Guid"], nlohmann::ordered_json::array(
                                   {"9C6E2B4A-3D1F-4E7B-A2C5-6F8D0E1B3A47", "1B5C7D2E-4A6F-4C3B-9E8D-7C6B5A493827"}))
      << arguments.dump();
}

// The report says where the module reads a 64-bit field its own way, and only there.
struct NoteCase {
  // This also becomes the suffix of the test's name, so it has to be made of letters and digits
  // and differ from case to case.
  const char *name;
  WalkEntry entry;
  const char *note;  // nullptr: no note
};

class EntryNotes : public testing::TestWithParam<NoteCase> {};

TEST_P(EntryNotes, SayHowTheModuleReadsTheEntry) {
  auto note = capsule_tool::entry_note(GetParam().entry);
  if (GetParam().note == nullptr) {
    // The streamed text is evaluated only when the check fails, that is, when there is a note, so
    // an empty one is not dereferenced.
    EXPECT_FALSE(note) << *note;
  } else {
    // An empty optional is unequal to a string, so a missing note fails here without a check of
    // its own.
    EXPECT_EQ(note, std::string(GetParam().note));
  }
}

// The cases come in pairs, with and without something to tell. The low 32 bits of 0x100103000 are
// 0x00103000, which the note names, while a value that already fits gets no note. The last case
// sets a fifth member to false for a Length that was not read.
INSTANTIATE_TEST_SUITE_P(
    Report, EntryNotes,
    testing::Values(NoteCase{"DataBelow4GiB", {0x2000, EntryKind::Data, 0x1001, 0x00103000}, nullptr},
                    NoteCase{"DataWithHighBits",
                             {0x2000, EntryKind::Data, 0x1001, 0x100103000},
                             "read through its low 32 bits, at 0x00103000"},
                    NoteCase{"ContinuationWithHighBits",
                             {0x2000, EntryKind::Continuation, 0, 0xFFFFFFFF00002000},
                             "followed through its low 32 bits, to 0x00002000"},
                    NoteCase{"ContinuationBelow4GiB", {0x2000, EntryKind::Continuation, 0, 0x3000}, nullptr},
                    NoteCase{"EndWithLength",
                             {0x2010, EntryKind::End, 0x20, 0},
                             "its pointer is zero, so its Length 0x20 is ignored"},
                    NoteCase{"PlainEnd", {0x2010, EntryKind::End, 0, 0}, nullptr},
                    NoteCase{"EndWithLengthUnplaced",
                             {0x101FF8, EntryKind::End, 0, 0, false},
                             "its Length lies where nothing was placed, and is not read"}),
    [](const testing::TestParamInfo<NoteCase> &info) { return std::string(info.param.name); });

// A DataBlock with high bits is shown whole, and read where the module reads it.
TEST(ReportOfAWalk, ShowsA64BitDataBlockWholeBesideWhereItIsRead) {
  // The capsule is placed at 0x00103000 while its list entry says 0x100103000, so it is found only
  // through the low 32 bits. The end entry carries a Length of 0x40 to draw its own note.
  Scenario scenario = prepared({.memory = {capsule_at(0x00103000), list_at(0x2000, {{0x1001, 0x100103000}, {0x40, 0}})},
                                .variable = update_variable(0x2000)});
  Platform platform(scenario);
  // The walk is modelled before the module runs, so it describes memory as the module will find
  // it. The result and the record are filled in after the run.
  capsule_tool::RunReport report{"a 64-bit DataBlock",
                                 scenario.boot_mode,
                                 capsule_tool::model_boot(platform.memory(), scenario.variable, platform.layout().hob_list),
                                 nullptr,
                                 {},
                                 false,
                                 {},
                                 {}};
  report.result = run_module(platform);
  report.record = &platform.record();
  std::string text = capsule_tool::text_report(report);
  EXPECT_NE(text.find("data block of 0x1001 bytes at 0x0000000100103000, capsule EFI_CAPSULE_GUID flags 0x00010000 "
                      "(read through its low 32 bits, at 0x00103000)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("end (its pointer is zero, so its Length 0x40 is ignored)"), std::string::npos) << text;
  // Ties the note to the run: the module's first copy really did read from the low address.
  EXPECT_EQ(platform.copies().at(0).source, 0x00103000u);
  auto walk = capsule_tool::json_report(report)["walk"]["entries"];
  EXPECT_EQ(walk[0]["union"], "0x0000000100103000");
  EXPECT_EQ(walk[0]["note"], "read through its low 32 bits, at 0x00103000");
}

// The model opens, in guarded memory, only what the module reads: an end entry's Union, and
// never its Length, which the module does not read. The fuzz oracle relies on it.
TEST(ModelOfAWalk, OpensNoEndEntrysLength) {
  struct Case {
    const char *name;
    uint64_t placed;  // where 16 zero bytes lie
    uint32_t list;
  };
  // An entry is a 64-bit Length followed by a 64-bit Union. At 0x101FF8 the Length fills the last
  // eight bytes of one page and the Union the first eight of the next, where the zeros lie. At
  // 0x102000 both are among the placed bytes.
  for (const Case &c : {Case{"Length on an unplaced page", 0x102000, 0x101FF8},
                        Case{"Length and Union on one page", 0x102000, 0x102000}}) {
    SCOPED_TRACE(c.name);
    Scenario scenario{.memory = {bytes_at(c.placed, std::vector<uint8_t>(16, 0))}, .guarded = true};
    Platform platform(scenario);
    capsule_tool::ListWalk walk = capsule_tool::walk_list(platform.memory(), c.list, true);
    EXPECT_EQ(walk.verdict, capsule_tool::Verdict::Accepted);
    EXPECT_FALSE(walk.fault);
    ASSERT_EQ(walk.entries.size(), 1u);
    EXPECT_EQ(walk.entries[0].kind, EntryKind::End);
    EXPECT_EQ(capsule_tool::why_not_taken_up(walk), "the list holds no data block");
    // False for the list at 0x101FF8, which starts below the placed bytes, and true for the one at
    // 0x102000.
    bool length_placed = c.list >= c.placed;
    EXPECT_EQ(walk.entries[0].length_read, length_placed);
    // Memory is opened by the page, so in the second case reading the Union opens the Length
    // beside it. In the first the Length's page has to stay closed.
    EXPECT_EQ(platform.memory().is_accessible(c.list, 8), length_placed) << "the Length's bytes were opened";
  }
}

}  // namespace
}  // namespace capsule_test
