// The dispatcher over flash images the writers lay out: PEIMs taken pass after pass as
// their expressions come to hold, the a priori file first, a PEIM never satisfied reported
// with its expression, a write to read-only flash ending the dispatch; the module run from
// flash with its variable from the store; and the simulator's --inspect listing and the
// scenario's own variable store, through the binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "fixture.h"
#include "flash/ffs_file_writer.h"
#include "flash/ffs_section_writer.h"
#include "flash/firmware_volume_writer.h"
#include "flash/flash_descriptor_writer.h"
#include "flash/flash_image.h"
#include "flash/pe_coff_reader.h"
#include "flash/pe_coff_writer.h"
#include "flash/variable_store_image.h"
#include "flash/variable_store_reader.h"
#include "flash_fixture.h"
#include "module_flash.h"
#include "pei/foundation_services.h"
#include "process.h"
#include "records/capsule_handoff_file.h"
#include "records/ffs.h"
#include "records/pei_apriori.h"
#include "sim/flash_dispatch.h"
#include "sim/event_codec.h"
#include "report/flash_report.h"

namespace capsule_test {
namespace {

namespace fs = std::filesystem;
using capsule_sim::Dispatcher;
using capsule_sim::DispatchTrace;
using capsule_sim::PeimDispatch;
using capsule_sim::PeimExecution;
using capsule_sim::PeimOutcome;
using flash::bytes;

// The GUIDs differ in their first field alone, which keeps them distinct and easy to tell apart in
// a failure message. The constants made from it have static storage, which Note needs to take one
// by reference as a template argument.
constexpr EFI_GUID guid_of(uint32_t first) { return {first, 0x5EED, 0x4D15, {0x9A, 0x7C, 0, 0, 0, 0, 0, 1}}; }
constexpr EFI_GUID kPeimA = guid_of(0xA);
constexpr EFI_GUID kPeimB = guid_of(0xB);
constexpr EFI_GUID kPeimC = guid_of(0xC);
constexpr EFI_GUID kPeimD = guid_of(0xD);
constexpr EFI_GUID kPpiX = guid_of(0x100);
constexpr EFI_GUID kPpiY = guid_of(0x200);
// Address of the first flash byte in the tests that go through dispatch(). A file right behind a
// 0x48-byte volume header is therefore seen at 0xFF000048.
constexpr uint64_t kBase = 0xFF000000;

// One opcode byte followed by the GUID's 16 bytes as they lie in memory, 17 bytes in all.
bytes push(const EFI_GUID &guid) {
  bytes out = {EFI_DEP_PUSH};
  const auto *raw = reinterpret_cast<const uint8_t *>(&guid);
  out.insert(out.end(), raw, raw + sizeof guid);
  return out;
}

// Joins the parts in postfix order and adds the closing END itself, so callers leave it out. Two
// pushes and an AND come to 17 + 17 + 1 + 1 = 36 bytes.
bytes expression(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes &part : parts) out.insert(out.end(), part.begin(), part.end());
  out.push_back(EFI_DEP_END);
  return out;
}

// With nullopt the file gets no dependency section at all, which is not the same as an expression
// holding nothing but END. The two-byte raw section merely gives the file a body: these tests run
// registered entries in place of the file's contents.
bytes peim(const EFI_GUID &name, std::optional<bytes> depex) {
  std::vector<bytes> sections;
  if (depex) sections.push_back(flash::section(EFI_SECTION_PEI_DEPEX, *depex));
  sections.push_back(flash::section(EFI_SECTION_RAW, bytes{0x90, 0x90}));
  return flash::ffs_file({name, EFI_FV_FILETYPE_PEIM, 0, flash::join_sections(sections)});
}

// Files lie in the volume in the order given, and the expectations on dispatch order, on record
// indices and on which duplicate wins all depend on that order. The volume is 0x10000 bytes long,
// the length later expected of the read-only range.
bytes volume_of(const std::vector<bytes> &files) {
  flash::volume_writer volume(EFI_FIRMWARE_FILE_SYSTEM2_GUID, 0x10000);
  for (const bytes &file : files) volume.add(file);
  return volume.finish();
}

// What the stand-in PEIMs saw: their names in call order, and whether each was handed its
// own file.
std::vector<EFI_GUID> ran;
// Turns false at the first wrong handle and stays so until dispatch() resets it.
bool handles_named_their_files = true;

// A PEIM entry has a fixed signature with no room for a context, so the name is a template
// argument and each PEIM gets its own function. The handle points at the file's header, whose
// first 16 bytes are its name; comparing those with Name shows that the right file was passed.
template <const EFI_GUID &Name>
EFI_STATUS EFIAPI Note(EFI_PEI_FILE_HANDLE File, const EFI_PEI_SERVICES **) {
  ran.push_back(Name);
  handles_named_their_files = handles_named_their_files && std::memcmp(File, &Name, sizeof Name) == 0;
  return EFI_SUCCESS;
}

// The terminate flag makes this one descriptor a complete list. The interface pointer is null
// because the expressions ask whether the PPI is installed and nothing here calls through it.
const EFI_PEI_PPI_DESCRIPTOR ppi_x = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kPpiX,
                                      nullptr};

// Records itself as kPeimB whatever name it is registered under, then installs X, so that PEIMs
// waiting for X can run. The status of the install becomes the entry's own status.
EFI_STATUS EFIAPI InstallsX(EFI_PEI_FILE_HANDLE File, const EFI_PEI_SERVICES **Services) {
  Note<kPeimB>(File, Services);
  return reinterpret_cast<const PEI_FOUNDATION_SERVICES *>(*Services)->InstallPpi(Services, &ppi_x);
}

// The volatile access keeps the store from being optimised away. Under a guarded platform it
// faults on the first byte of the file, so the return is not reached.
EFI_STATUS EFIAPI WritesItsFile(EFI_PEI_FILE_HANDLE File, const EFI_PEI_SERVICES **) {
  static_cast<volatile uint8_t *>(File)[0] = 0;
  return EFI_SUCCESS;
}

DispatchTrace dispatch(const bytes &flash, const std::vector<capsule_sim::RegisteredEntry> &entries,
                        Scenario scenario = {}) {
  ran.clear();
  handles_named_their_files = true;
  Dispatcher dispatcher(flash, kBase, PeimExecution::Registered);
  for (const auto &[name, entry] : entries) dispatcher.register_entry(name, entry);
  Platform platform(prepared(scenario));
  DispatchTrace record = dispatcher.dispatch(platform);
  for (const auto &[start, length] : record.read_only) EXPECT_TRUE(platform.memory().is_read_only(start + length - 1));
  return record;
}

// GUIDs are compared as text so that a failed expectation prints names a reader can match with the
// constants.
std::vector<std::string> names(const std::vector<EFI_GUID> &guids) {
  std::vector<std::string> out;
  for (const EFI_GUID &guid : guids) out.push_back(capsule_sim::guid_text(guid));
  return out;
}

TEST(Dispatch, TakesPeimsPassAfterPassUntilNoneMoreHolds) {
  // A waits for X, which B, after it and without an expression, installs; C waits for Y
  // as well, which never comes; D holds at once but this build has no entry for it.
  bytes flash = volume_of({peim(kPeimA, expression({push(kPpiX)})), peim(kPeimB, std::nullopt),
                           peim(kPeimC, expression({push(kPpiY), push(kPpiX), {EFI_DEP_AND}})),
                           peim(kPeimD, expression({{EFI_DEP_TRUE}})),
                           flash::ffs_file({kPeimA, EFI_FV_FILETYPE_RAW, 0, bytes(8, 1)})});
  DispatchTrace record = dispatch(flash, {{kPeimA, Note<kPeimA>}, {kPeimB, InstallsX}, {kPeimC, Note<kPeimC>}});

  EXPECT_EQ(names(ran), names({kPeimB, kPeimA})) << "each entry once, in the order its expression came to hold";
  EXPECT_TRUE(handles_named_their_files);
  ASSERT_EQ(record.peims.size(), 4u) << "the raw file is no PEIM";
  const PeimDispatch &a = record.peims[0], &b = record.peims[1], &c = record.peims[2], &d = record.peims[3];
  EXPECT_EQ(b.run->pass, 1u);
  EXPECT_EQ(a.run->pass, 2u);
  EXPECT_EQ(record.passes, 3u) << "the third pass finds nothing new";
  EXPECT_FALSE(b.expression.has_value());
  EXPECT_EQ(b.run->record.calls.size(), 1u) << "each run keeps its own calls";
  EXPECT_TRUE(a.run->record.calls.empty());
  EXPECT_EQ(a.address, kBase + 0x48);

  EXPECT_EQ(c.outcome, PeimOutcome::NeverSatisfied);
  EXPECT_FALSE(c.satisfied);
  EXPECT_EQ(names(c.absent), names({kPpiY})) << "X was installed by then";
  EXPECT_EQ(capsule_tool::expression_text(*c.expression),
            "PUSH " + capsule_sim::guid_text(kPpiY) + " PUSH " + capsule_sim::guid_text(kPpiX) + " AND END");
  EXPECT_EQ(d.outcome, PeimOutcome::NoEntry);
  EXPECT_TRUE(d.satisfied);
  EXPECT_EQ(record.read_only, (std::vector<std::pair<uint64_t, uint64_t>>{{kBase, 0x10000}}));

  std::string text = capsule_tool::dispatch_text(record, "test.fd");
  EXPECT_NE(text.find("not dispatched: its dependency expression PUSH " + capsule_sim::guid_text(kPpiY) + " PUSH " +
                      capsule_sim::guid_text(kPpiX) +
                      " AND END never held (not installed: " + capsule_sim::guid_text(kPpiY) + ")"),
            std::string::npos)
      << text;
}

// A flash image as a chip holds it: bytes before the first volume, a stray signature whose
// header does not sum, a volume off its 8-byte boundary. Each volume is read and dispatched
// from, and each thing looked past is named, in the order of its offset.
TEST(FlashContents, LooksPastWhatIsNoVolumeAndNamesIt) {
  bytes flash(0x2000, 0x5A);
  bytes stray = volume_of({});
  stray.resize(0x48);
  stray[0x32] ^= 1;  // the header checksum no longer sums
  std::copy(stray.begin(), stray.end(), flash.begin() + 0x1000);
  bytes first = volume_of({peim(kPeimA, std::nullopt)});
  flash.insert(flash.end(), first.begin(), first.end());
  flash.insert(flash.end(), 4, 0xFF);
  flash::volume_writer off(EFI_FIRMWARE_FILE_SYSTEM2_GUID, 0x1000);
  off.add(peim(kPeimB, std::nullopt));
  bytes second = off.finish();
  flash.insert(flash.end(), second.begin(), second.end());
  flash.resize(0x14000, 0xFF);

  capsule_sim::FlashContents contents = capsule_sim::read_flash_contents(flash);
  ASSERT_EQ(contents.volumes.size(), 2u);
  EXPECT_EQ(contents.volumes[0].offset, 0x2000u);
  EXPECT_EQ(contents.volumes[1].offset, 0x12004u);
  using Kind = capsule_sim::FlashNoteKind;
  std::vector<std::tuple<Kind, uint32_t, uint32_t>> notes;
  for (const capsule_sim::FlashNote &note : contents.notes) notes.emplace_back(note.kind, note.offset, note.length);
  EXPECT_EQ(notes, (std::vector<std::tuple<Kind, uint32_t, uint32_t>>{
                       {Kind::Skipped, 0, 0x2000}, {Kind::NotAVolume, 0x1000, 0}, {Kind::Unaligned, 0x12004, 0x1000}}))
      << "the erased bytes between the volumes and after them are no note";
  ASSERT_EQ(contents.notes.size(), 3u);
  EXPECT_EQ(contents.notes[0].text, "skipped 0x2000 bytes at 0x00000000: neither erased nor a firmware volume");
  EXPECT_EQ(contents.notes[1].text,
            "a _FVH signature at 0x00001028 heads no volume, looked past: offset 0x00001032: volume header checksum "
            "does not sum to zero (found 0xFFFF)");
  EXPECT_EQ(contents.notes[2].text, "the volume at 0x00012004 does not begin on an 8-byte boundary");

  DispatchTrace record = dispatch(flash, {{kPeimA, Note<kPeimA>}, {kPeimB, Note<kPeimB>}});
  EXPECT_EQ(names(ran), names({kPeimA, kPeimB}));
  std::string text = capsule_tool::dispatch_text(record, "chip.bin");
  for (const capsule_sim::FlashNote &note : contents.notes) {
    EXPECT_NE(text.find("  note: " + note.text + "\n"), std::string::npos) << text;
  }
  nlohmann::ordered_json json = capsule_tool::dispatch_json(record);
  ASSERT_EQ(json["notes"].size(), 3u);
  EXPECT_EQ(json["notes"][2], (nlohmann::ordered_json{
                                  {"offset", "0x00012004"}, {"length", "0x00001000"}, {"text", contents.notes[2].text}}));

  // An image whose only signature heads no volume is refused for that, not as no image.
  bytes only_stray(0x11000, 0xFF);
  std::copy(stray.begin(), stray.end(), only_stray.begin() + 0x800);
  try {
    capsule_sim::read_flash_contents(only_stray);
    ADD_FAILURE() << "read";
  } catch (const capsule_sim::FlashInputError &error) {
    EXPECT_EQ(std::string(error.what()),
              "offset 0x00000800: a _FVH signature at 0x00000828 heads no volume, looked past: offset 0x00000832: "
              "volume header checksum does not sum to zero (found 0xFFFF)");
  }
}

// One file of a name is used: a copy marked for update beside its valid successor is
// superseded, a second valid file of the name is set aside; each is named, none runs twice.
TEST(FlashContents, RunsOneFileOfANameAndNamesTheCopiesSetAside) {
  bytes marked = peim(kPeimA, std::nullopt);
  marked[offsetof(EFI_FFS_FILE_HEADER, State)] = static_cast<uint8_t>(
      ~(EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID | EFI_FILE_MARKED_FOR_UPDATE));
  bytes flash = volume_of({marked, peim(kPeimB, std::nullopt), peim(kPeimA, std::nullopt), peim(kPeimB, std::nullopt)});
  DispatchTrace record = dispatch(flash, {{kPeimA, Note<kPeimA>}, {kPeimB, Note<kPeimB>}});
  EXPECT_EQ(names(ran), names({kPeimB, kPeimA})) << "the valid copy of A, after the first B";
  const auto &files = record.contents.volumes[0].files;
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ((std::vector<bool>{files[0].live, files[1].live, files[2].live, files[3].live}),
            (std::vector<bool>{false, true, true, false}));
  ASSERT_EQ(record.contents.notes.size(), 2u);
  EXPECT_EQ(record.contents.notes[0].offset, files[0].offset);
  EXPECT_EQ(record.contents.notes[0].text, "file " + capsule_sim::guid_text(kPeimA) +
                                               " set aside: marked for update and superseded by the copy at " +
                                               capsule_sim::hex32(files[2].offset));
  EXPECT_EQ(record.contents.notes[1].text, "file " + capsule_sim::guid_text(kPeimB) +
                                               " set aside: a second file of that name in the volume, beside the one "
                                               "used at " +
                                               capsule_sim::hex32(files[1].offset));

  // Marked for update with no valid successor: still the copy in use.
  record = dispatch(volume_of({marked}), {{kPeimA, Note<kPeimA>}});
  EXPECT_EQ(names(ran), names({kPeimA}));
  EXPECT_TRUE(record.contents.notes.empty());
}

// The listing calls a copy "the copy a read finds" only when a read finds it: a name whose
// zero is missing or comes early is never matched.
TEST(FlashContents, TheCopyListedAsReadIsTheOneAReadFinds) {
  // The name starts at byte 88. Its 17 characters take 34 bytes, so byte 34 begins the closing
  // zero, and byte 14 is the low half of the eighth character, the U of Update. Clearing that byte
  // makes the name end after "Capsule".
  constexpr uint32_t kName = 28 + 60;  // the first variable's name, 36 bytes with its zero
  struct Case {
    const char *name;
    std::function<void(bytes &)> damage;
    bool first_live;
  };
  const Case cases[] = {
      {"whole", [](bytes &) {}, true},
      {"no zero at its end", [](bytes &b) { b[kName + 34] = 'X'; }, false},
      {"a zero inside it", [](bytes &b) { b[kName + 14] = 0; }, false},
  };
  for (const Case &c : cases) {
    // Two variables share name, GUID and attributes, so a read takes the first whose name matches.
    // Damage to the first copy's name must move both the live mark and the read on to the second.
    bytes store = flash::variable_store(0x400, {{u"CapsuleUpdateData", EFI_CAPSULE_VENDOR_GUID, 7, bytes(8, 1)},
                                                {u"CapsuleUpdateData", EFI_CAPSULE_VENDOR_GUID, 7, bytes(8, 2)}});
    c.damage(store);
    capsule_sim::FlashContents contents = capsule_sim::read_flash_contents(store);
    ASSERT_EQ(contents.store->variables.size(), 2u) << c.name;
    const auto &variables = contents.store->variables;
    // Exactly one of the two copies is live in each case, so the second must be the opposite of
    // the first.
    EXPECT_EQ(variables[0].live, c.first_live) << c.name;
    EXPECT_EQ(variables[1].live, !c.first_live) << c.name;
    // The same bytes are now searched through ReadVariableStore and FindVariable. The header's
    // offset tells which copy was found, and it must be the one the listing marked live.
    VARIABLE_STORE view;
    ASSERT_EQ(ReadVariableStore(capsule_sim::flash_view(store), &view).Problem, FlashOk);
    STORED_VARIABLE found;
    ASSERT_EQ(FindVariable(&view, u"CapsuleUpdateData", &EFI_CAPSULE_VENDOR_GUID, &found).Problem, FlashOk);
    EXPECT_EQ(found.Header.Origin, variables[c.first_live ? 0 : 1].offset) << c.name << ": the read agrees";
  }
}

// The build number takes two bytes after the 4-byte section header, so the smallest whole section
// is 6 bytes. Bodies of 0 and 1 bytes give sections of 4 and 5, the sizes quoted in the error.
// Offset 0x60 is the 0x48-byte volume header plus the 0x18-byte file header.
TEST(FlashContents, RefusesAVersionSectionTooShortForItsBuildNumber) {
  for (size_t body : {0u, 1u}) {
    bytes file = flash::ffs_file(
        {kPeimA, EFI_FV_FILETYPE_PEIM, 0, flash::join_sections({flash::section(EFI_SECTION_VERSION, bytes(body, 1))})});
    bytes flash = volume_of({file});
    try {
      capsule_sim::read_flash_contents(flash);
      ADD_FAILURE() << body << " bytes read";
    } catch (const capsule_sim::FlashInputError &error) {
      EXPECT_EQ(std::string(error.what()), "offset 0x00000060: version section is too short to hold its build number "
                                           "(found " + capsule_sim::hex(4 + body) + ")");
    }
  }
}

// A whole chip's image: the volumes of its BIOS region dispatched from where that region
// ends at 4 GiB, the other regions never read as volumes; and each way its descriptor can
// be wrong refused for that cause.
TEST(FlashContents, AChipsImageIsReadThroughItsDescriptor) {
  bytes bios = volume_of({peim(kPeimA, std::nullopt)});
  flash::chip_image chip = flash::build_chip_image(bios, {0x40000, false, 0, true});
  std::fill(chip.image.begin() + 0x2000, chip.image.begin() + 0x2100, 0x5A);  // the engine's own data
  capsule_sim::FlashContents contents = capsule_sim::read_flash_contents(chip.image);
  ASSERT_TRUE(contents.descriptor);
  EXPECT_EQ(contents.descriptor->signature_offset, 0x10u);
  EXPECT_EQ(contents.descriptor->region_section, 0x40u);
  ASSERT_EQ(contents.volumes.size(), 1u);
  EXPECT_EQ(contents.volumes[0].offset, 0x30000u);
  EXPECT_TRUE(contents.notes.empty()) << "the engine's region is no stretch skipped";
  EXPECT_EQ(capsule_sim::flash_mapped_size(contents), 0x40000u);
  Dispatcher dispatcher(chip.image, 0x100000000ull - 0x40000, PeimExecution::Registered);
  dispatcher.register_entry(kPeimA, Note<kPeimA>);
  ran.clear();
  Platform platform(prepared({}));
  DispatchTrace record = dispatcher.dispatch(platform);
  EXPECT_EQ(names(ran), names({kPeimA}));
  EXPECT_EQ(record.peims.at(0).address, 0xFFFF0048u);

  flash::chip_image oldest = flash::build_chip_image(bios, {0x40000, true, 2, true});
  contents = capsule_sim::read_flash_contents(oldest.image);
  ASSERT_TRUE(contents.descriptor);
  EXPECT_EQ(contents.descriptor->signature_offset, 0u) << "the oldest chipsets' place";
  EXPECT_FALSE(contents.descriptor->regions[2].in_use) << "NR 2: the engine's register is not read";

  struct Case {
    const char *name;
    std::function<void(bytes &)> damage;
    std::string error;
  };
  const Case cases[] = {
      {"cut inside the BIOS region", [](bytes &b) { b.resize(0x38000); },
       "offset 0x00000044: flash region lies outside the image (found 0x3F0030)"},
      {"the engine's region over the BIOS region", [](bytes &b) { flash_test::put32(b, 0x48, 0x00300001); },
       "offset 0x00000048: flash region overlaps an earlier one (found 0x300001)"},
      {"the region section past the end", [](bytes &b) {
         b.resize(0x1000);
         flash_test::put32(b, 0x14, 0x00FF0003);
       },
       "offset 0x00000014: flash descriptor's region section (FRBA) lies outside the image (found 0xFF0)"},
      {"no BIOS region", [](bytes &b) { flash_test::put32(b, 0x44, 0x00007FFF); },
       "offset 0x00000044: the flash descriptor gives no BIOS region (FLREG1 0x00007FFF has its base above its "
       "limit)"},
      {"a BIOS region holding no volume", [](bytes &b) { std::fill(b.begin() + 0x30000, b.end(), 0xFF); },
       "offset 0x00030000: the BIOS region (0x10000 bytes at 0x00030000) holds no firmware volume"},
  };
  for (const Case &c : cases) {
    bytes damaged = chip.image;
    c.damage(damaged);
    try {
      capsule_sim::read_flash_contents(damaged);
      ADD_FAILURE() << c.name << ": read";
    } catch (const capsule_sim::FlashInputError &error) {
      EXPECT_EQ(std::string(error.what()), c.error) << c.name;
    }
  }
}

// Why a TE image cannot run in place is told as it is: not rebased for where it lies, or,
// with the base right, its sections not lying in the file as in memory.
TEST(Dispatch, ATeImageThatCannotRunInPlaceIsToldWhy) {
  bytes te = flash::pe32_to_te(flash_test::TinyPe32::build());
  flash::placed_module placed = flash::module_ffs_placed_at(te, kBase + 0x48);
  struct Case {
    const char *name;
    uint64_t base;
    bool grow_a_section;
    std::string says;
  };
  const Case cases[] = {
      {"rebased for another address", kBase + 0x1000, false, "it was not rebased for where it lies"},
      {"rebased, but a section needs more memory than its data", kBase, true,
       "cannot run in place: its sections do not lie in the file as in memory"},
  };
  for (const Case &c : cases) {
    bytes file = placed.file;
    // .reloc, the last section: its VirtualSize past its data.
    if (c.grow_a_section) flash_test::put32(file, placed.te_offset + 40 + 2 * 40 + 8, 0x40);
    DispatchTrace record;
    record.base = c.base;
    record.execution = PeimExecution::InPlace;
    record.contents = capsule_sim::read_flash_contents(volume_of({file}));
    const capsule_sim::ImageInfo &image = *record.contents.volumes[0].files[0].section(EFI_SECTION_TE)->image;
    PeimDispatch peim;
    peim.name = gCapsuleHandoffPeiFileGuid;
    peim.outcome = PeimOutcome::NotRebased;
    peim.needed_base = TeImageBaseFor(c.base + image.offset, image.stripped_size);
    record.peims.push_back(peim);
    EXPECT_EQ(peim.needed_base == image.image_base, c.grow_a_section) << c.name;
    std::optional<std::string> reason = capsule_tool::dispatch_reason(record, gCapsuleHandoffPeiFileGuid);
    ASSERT_TRUE(reason) << c.name;
    EXPECT_NE(reason->find(c.says), std::string::npos) << c.name << ": " << *reason;
  }
}

TEST(Dispatch, TakesTheAPrioriFilesPeimsFirstInItsOrder) {
  bytes list(reinterpret_cast<const uint8_t *>(&kPeimD), reinterpret_cast<const uint8_t *>(&kPeimD) + 16);
  list.insert(list.end(), reinterpret_cast<const uint8_t *>(&kPeimC), reinterpret_cast<const uint8_t *>(&kPeimC) + 16);
  bytes a_priori = flash::ffs_file({PEI_APRIORI_FILE_NAME_GUID, EFI_FV_FILETYPE_FREEFORM, 0,
                                    flash::join_sections({flash::section(EFI_SECTION_RAW, list)})});
  bytes flash =
      volume_of({peim(kPeimA, std::nullopt), peim(kPeimC, std::nullopt), peim(kPeimD, std::nullopt), a_priori});
  DispatchTrace record = dispatch(flash, {{kPeimA, Note<kPeimA>}, {kPeimC, Note<kPeimC>}, {kPeimD, Note<kPeimD>}});

  EXPECT_EQ(names(ran), names({kPeimD, kPeimC, kPeimA}));
  EXPECT_EQ(names(record.a_priori), names({kPeimD, kPeimC}));
  EXPECT_FALSE(record.peims[0].a_priori);
  EXPECT_TRUE(record.peims[1].a_priori && record.peims[2].a_priori);
  EXPECT_EQ(record.passes, 2u);
}

TEST(Dispatch, AWriteToReadOnlyFlashFaultsThereAndEndsTheDispatch) {
  bytes flash = volume_of({peim(gCapsuleHandoffPeiFileGuid, std::nullopt), peim(kPeimA, std::nullopt)});
  Scenario guarded;
  guarded.guarded = true;
  DispatchTrace record =
      dispatch(flash, {{gCapsuleHandoffPeiFileGuid, WritesItsFile}, {kPeimA, Note<kPeimA>}}, guarded);
  // A guarded memory hands its pages on, closed and zeroed, flash among them.
  Platform next(guarded);
  EXPECT_FALSE(next.memory().is_accessible(kBase, 1));
  EXPECT_FALSE(next.memory().is_read_only(kBase));

  const PeimDispatch &writer = record.peims[0];
  ASSERT_TRUE(writer.run.has_value());
  EXPECT_EQ(writer.run->result.fault, kBase + 0x48) << "the first byte of its own file";
  EXPECT_FALSE(writer.run->result.status.has_value());
  EXPECT_EQ(record.peims[1].outcome, PeimOutcome::Stopped);
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(capsule_tool::dispatch_reason(record, gCapsuleHandoffPeiFileGuid),
            "the module wrote to flash at 0xFF000048, which is mapped read-only");
}

// The default boot, with "CapsuleUpdateData" only in the flash image's store.
Scenario boot_without_variable() {
  // The list at 0x10000 describes one block of 0x1001 bytes at 0x100000, where the capsule lies.
  // The address 0x10000 is what the store's variable holds, so the module reaches the list by way
  // of the store.
  Scenario scenario;
  scenario.memory = {list_at(0x10000, {{0x1001, 0x100000}, {0, 0}}), capsule_at(0x100000)};
  return scenario;
}

TEST(Dispatch, TheModuleFromFlashReadsItsVariableFromTheStore) {
  flash::flash_image image = module_flash(flash_test::TinyPe32::build());
  Dispatcher dispatcher(image.image, image.base, PeimExecution::Registered);
  dispatcher.register_entry(gCapsuleHandoffPeiFileGuid, CapsuleHandoffPeimEntry);
  Platform platform(prepared(boot_without_variable()));
  platform.set_variable_store(image.image);
  EXPECT_EQ(platform.variable_value(u"CapsuleUpdateData", EFI_CAPSULE_VENDOR_GUID), update_variable(0x10000));
  DispatchTrace record = dispatcher.dispatch(platform);

  const PeimDispatch *module = record.find(gCapsuleHandoffPeiFileGuid);
  ASSERT_TRUE(module != nullptr && module->run.has_value());
  EXPECT_EQ(module->run->result.status, EFI_SUCCESS);
  EXPECT_EQ(module->address, image.base + image.module_file_offset);
  std::vector<capsule_tool::Handoff> handoffs = capsule_tool::handoffs(module->run->record);
  ASSERT_EQ(handoffs.size(), 1u);
  EXPECT_EQ(handoffs[0].first_bytes,
            std::optional(capsule_sim::GuidBytes{0xBD, 0x86, 0x66, 0x3B, 0x76, 0x0D, 0x30, 0x40, 0xB7, 0x0E, 0xB5, 0x51,
                                                 0x9E, 0x2F, 0xC5, 0xA0}));
  EXPECT_EQ(names({record.peims[0].name}), names({gCapsuleHandoffPeiFileGuid}));
  EXPECT_EQ(record.read_only.size(), 1u) << "only the volume that holds a PEIM";
}

// The simulator binary, on files written to a scratch folder.
class ThroughTheSimulator : public testing::Test {
 protected:
  // The process id keeps test processes running at the same time out of each other's folders.
  // Tests within one process share the path in turn, so TearDown removes it to give the next a
  // fresh start.
  void SetUp() override {
    work_ = fs::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") /
            ("dispatch_test." + std::to_string(getpid()));
    fs::create_directories(work_);
  }
  void TearDown() override { fs::remove_all(work_); }
  fs::path work_;
};

TEST_F(ThroughTheSimulator, AScenarioGivesAStoreInsteadOfTheVariable) {
  bytes store =
      flash::variable_store(0x200, {{u"CapsuleUpdateData", EFI_CAPSULE_VENDOR_GUID, 7, update_variable(0x10000)}});
  // The scenario will name this store by its bare file name, so the two files are kept in the same
  // folder.
  write_bytes((work_ / "update.vss").string(), store);
  // The scenario is the simulator's own default with one line exchanged, so everything except the
  // source of the variable is equal in the two runs and their JSON can be compared whole.
  std::string default_scenario = run_process({CAPSULE_HANDOFF_SIM, "--emit-scenario"}).out;
  std::string scenario = default_scenario;
  size_t variable = scenario.find("\"variable\": \"0x00010000\"");
  // Fatal, because replacing at npos would throw and hide the real cause, a change in how the
  // default scenario is printed.
  ASSERT_NE(variable, std::string::npos) << default_scenario;
  scenario.replace(variable, std::string("\"variable\": \"0x00010000\"").size(), "\"variable_store\": \"update.vss\"");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // simulator opens it.
  std::ofstream(work_ / "from_store.json") << scenario;

  ProcessResult from_store = run_process({CAPSULE_HANDOFF_SIM, "--json", (work_ / "from_store.json").string()});
  ProcessResult given = run_process({CAPSULE_HANDOFF_SIM, "--json"});
  EXPECT_EQ(from_store.exit_status, 0) << from_store.err;
  EXPECT_EQ(from_store.out, given.out) << "the store's value read as the given one";
  // Emitting the scenario again must keep the reference to the store and not put the value read
  // from it in its place.
  ProcessResult emitted = run_process({CAPSULE_HANDOFF_SIM, "--emit-scenario", (work_ / "from_store.json").string()});
  EXPECT_NE(emitted.out.find("\"variable_store\": \"update.vss\""), std::string::npos) << emitted.out;
}

// Whatever bytes a file holds, the listing is printable ASCII (so valid UTF-8): a section
// name's other bytes are escaped; and a PE32 image's PE header is named where it lies.
TEST_F(ThroughTheSimulator, InspectEscapesWhatItPrintsAndPlacesThePeHeader) {
  bytes pe32 = flash_test::TinyPe32::build();
  // Printable bytes stay as they are, 0xFF, 0x80 and 0x1B are escaped, and the final zero ends the
  // name. The backslash is printable but escaped too, as \x5C, so that text in a name cannot pass
  // for an escape.
  const uint8_t name[8] = {'.', 't', 0xFF, 0x80, '\\', 0x1B, 'x', 0};
  std::memcpy(&pe32[flash_test::TinyPe32::section(0)], name, sizeof name);
  write_bytes((work_ / "named.efi").string(), pe32);
  // The TE form is made from the already renamed PE32, so both files carry the same section header
  // and must print the same line.
  write_bytes((work_ / "named.te").string(), flash::pe32_to_te(pe32));
  for (const char *file : {"named.efi", "named.te"}) {
    ProcessResult run = run_process({CAPSULE_HANDOFF_SIM, "--inspect", (work_ / file).string()});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_NE(run.out.find("section .t\\xFF\\x80\\x5C\\x1Bx: VirtualAddress=0x1C0"), std::string::npos) << run.out;
    // The cast matters where char is signed: 0xFF would otherwise be negative. Newline is the one
    // control character allowed.
    EXPECT_TRUE(std::all_of(run.out.begin(), run.out.end(), [](char c) {
      return c == '\n' || (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F);
    })) << file;
  }
  // Asked of the PE32 alone, since the conversion to TE strips the PE header.
  ProcessResult pe = run_process({CAPSULE_HANDOFF_SIM, "--inspect", (work_ / "named.efi").string()});
  EXPECT_NE(pe.out.find("EFI_IMAGE_NT_HEADERS32 at 0x00000040: Machine=0x14C"), std::string::npos) << pe.out;
}

TEST_F(ThroughTheSimulator, InspectListsAVolumeInTheStandardsNames) {
  // The module's file around the hand-made PE32, left at the base the PE32 was linked for.
  flash::volume_writer volume(EFI_FIRMWARE_FILE_SYSTEM2_GUID, 0x1000, 0x200);
  // Left without rebasing on purpose, so that the listing has to show the line about not running
  // in place, with the ImageBase the file has and the one it needs.
  volume.add(flash::module_ffs(flash::pe32_to_te(flash_test::TinyPe32::build())));
  write_bytes((work_ / "module.fv").string(), volume.finish());
  ProcessResult run = run_process({CAPSULE_HANDOFF_SIM, "--inspect", (work_ / "module.fv").string()});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // Compared whole, so any change of wording or layout must be made here too. The 0x1000-byte file
  // is taken to end at 4 GiB, which puts offset 0 at 0xFFFFF000. Raw data offsets follow from the
  // stripped header: 0x7C + 0x28 - 0x138 is -0x94, so VirtualAddress 0x1C0 lies at file offset
  // 0x12C. Sections start on 4-byte boundaries, so the one ending at 0x76 is followed by one at
  // 0x78.
  EXPECT_EQ(run.out,
            R"(Flash image of 0x1000 bytes, 1 firmware volume, at 0xFFFFF000 to 0xFFFFFFFF (offsets in the file)
EFI_FIRMWARE_VOLUME_HEADER at 0x00000000 (address 0xFFFFF000): FileSystemGuid=EFI_FIRMWARE_FILE_SYSTEM2_GUID (8C8CE578-8A3D-4F1C-9935-896185C32DD3), FvLength=0x1000, Attributes=0x0003FEFF (erase polarity 1), HeaderLength=0x48, BlockMap=8 x 0x200
  EFI_FFS_FILE_HEADER at 0x00000048 (address 0xFFFFF048): Name=C985EBD2-EEB7-41A7-A877-66BA19942AB1, Type=EFI_FV_FILETYPE_PEIM, Attributes=0x0, Size=0x1BA, State=0xF8 (EFI_FILE_DATA_VALID)
    EFI_SECTION_PEI_DEPEX at 0x00000060 (address 0xFFFFF060), 0x16 bytes: PUSH EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID END
    EFI_SECTION_TE at 0x00000078 (address 0xFFFFF078), 0x154 bytes
      EFI_TE_IMAGE_HEADER at 0x0000007C (address 0xFFFFF07C): Machine=0x14C (IA32), NumberOfSections=3, Subsystem=0xB, StrippedSize=0x138, AddressOfEntryPoint=0x1C4, BaseOfCode=0x1C0, ImageBase=0x00010000
        DataDirectory[BASERELOC]: VirtualAddress=0x240, Size=0x10 (2 HIGHLOW fixups); DataDirectory[DEBUG]: VirtualAddress=0x200, Size=0x1C
        section .text: VirtualAddress=0x1C0, VirtualSize=0x40, SizeOfRawData=0x40, Characteristics=0x60000020, raw data at 0x0000012C (address 0xFFFFF12C)
        section .rdata: VirtualAddress=0x200, VirtualSize=0x40, SizeOfRawData=0x40, Characteristics=0x40000040, raw data at 0x0000016C (address 0xFFFFF16C)
        section .reloc: VirtualAddress=0x240, VirtualSize=0x20, SizeOfRawData=0x20, Characteristics=0x42000040, raw data at 0x000001AC (address 0xFFFFF1AC)
        cannot run in place where it lies: ImageBase 0x00010000, but its header at 0xFFFFF07C needs ImageBase 0xFFFFEF6C
    EFI_SECTION_USER_INTERFACE at 0x000001CC (address 0xFFFFF1CC), 0x28 bytes: "CapsuleHandoffPei"
    EFI_SECTION_VERSION at 0x000001F4 (address 0xFFFFF1F4), 0xE bytes: BuildNumber=1, "1.0"
)");
}

// --inspect --json: each kind of flash file listed with its records placed, the problem the
// listing in words names (a TE image that cannot run where it lies) listed as a problem, and a
// base only where the file is a flash image.
TEST_F(ThroughTheSimulator, InspectListsEveryKindOfFileAsJson) {
  bytes pe32 = flash_test::TinyPe32::build();
  flash::volume_writer volume(EFI_FIRMWARE_FILE_SYSTEM2_GUID, 0x1000, 0x200);
  volume.add(flash::module_ffs(flash::pe32_to_te(pe32)));
  bytes module_volume = volume.finish();
  bytes chip = flash::build_chip_image(module_volume, {0x40000, false, 0, true}).image;
  bytes store =
      flash::variable_store(0x200, {{u"CapsuleUpdateData", EFI_CAPSULE_VENDOR_GUID, 7, update_variable(0x10000)}});
  struct Kind {
    const char *file;
    bytes contents;
    const char *kind;
    const char *base;
  } kinds[] = {
      {"module.fv", module_volume, "flash_image", "0xFFFFF000"},
      {"chip.bin", chip, "flash_image", "0xFFFC0000"},
      {"module.ffs", flash::module_ffs(flash::pe32_to_te(pe32)), "ffs_file", nullptr},
      {"module.te", flash::pe32_to_te(pe32), "te_image", nullptr},
      {"module.efi", pe32, "pe32_image", nullptr},
      {"update.vss", store, "variable_store", nullptr},
  };
  for (const Kind &k : kinds) {
    SCOPED_TRACE(k.file);
    write_bytes((work_ / k.file).string(), k.contents);
    ProcessResult run = run_process({CAPSULE_HANDOFF_SIM, "--inspect", (work_ / k.file).string(), "--json"});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    nlohmann::ordered_json listing = nlohmann::ordered_json::parse(run.out);
    EXPECT_EQ(listing["listing_version"], 1);
    EXPECT_EQ(listing["kind"], k.kind);
    EXPECT_EQ(listing["size"], flash::hex32(k.contents.size()));
    EXPECT_EQ(listing["base"], k.base ? nlohmann::ordered_json(k.base) : nlohmann::ordered_json(nullptr));
  }
  nlohmann::ordered_json volume_listing = nlohmann::ordered_json::parse(
      run_process({CAPSULE_HANDOFF_SIM, "--inspect", (work_ / "module.fv").string(), "--json"}).out);
  const nlohmann::ordered_json &file = volume_listing["volumes"][0]["files"][0];
  EXPECT_EQ(file["offset"], "0x00000048");
  EXPECT_EQ(file["address"], "0xFFFFF048");
  EXPECT_EQ(file["Name"]["guid"], "C985EBD2-EEB7-41A7-A877-66BA19942AB1");
  EXPECT_EQ(file["sections"][0]["dependency"],
            (nlohmann::ordered_json{"PUSH F894643D-C449-42D1-8EA8-85BDD8C65BDE", "END"}));
  const nlohmann::ordered_json &image = file["sections"][1]["image"];
  EXPECT_EQ(image["StrippedSize"], "0x00000138");
  EXPECT_EQ(image["in_place"], (nlohmann::ordered_json{
                                   {"runs", false}, {"header_address", "0xFFFFF07C"}, {"needed_image_base", "0xFFFFEF6C"}}));
  ASSERT_EQ(volume_listing["problems"].size(), 1u) << volume_listing["problems"];
  EXPECT_EQ(volume_listing["problems"][0]["address"], "0xFFFFF07C");
  EXPECT_NE(volume_listing["problems"][0]["problem"].get<std::string>().find("needs ImageBase 0xFFFFEF6C"),
            std::string::npos);
  nlohmann::ordered_json store_listing = nlohmann::ordered_json::parse(
      run_process({CAPSULE_HANDOFF_SIM, "--inspect", (work_ / "update.vss").string(), "--json"}).out);
  const nlohmann::ordered_json &variable = store_listing["store"]["variables"][0];
  EXPECT_EQ(variable["Name"], "CapsuleUpdateData");
  EXPECT_EQ(variable["DataSize"], "0x00000008");
  EXPECT_EQ(variable["Data"], "0000010000000000");
  EXPECT_EQ(variable["address"], nullptr) << "a bare store is placed nowhere";
}

}  // namespace
}  // namespace capsule_test
