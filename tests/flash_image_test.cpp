// The files `make image` writes beside the PE32 (the TE image, the PEIM file, the flash
// image), read by the project's own readers with the bytes that must be exact pinned, and
// parsed by two tools no one here wrote, fwupdtool and UEFIExtract, as independent checks.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "flash/dependency_reader.h"
#include "flash/ffs_file_reader.h"
#include "flash/ffs_section_reader.h"
#include "flash/firmware_volume_reader.h"
#include "flash/pe_coff_reader.h"
#include "flash/text.h"
#include "sim/flash_contents.h"
#include "report/names.h"
#include "flash/variable_store_reader.h"
#include "flash/variable_store_writer.h"
#include "flash/variable_unit_writer.h"
#include "store_chip.h"
#include "flash/ffs_file_writer.h"
#include "flash/ffs_section_writer.h"
#include "flash/firmware_volume_writer.h"
#include "flash/flash_descriptor_writer.h"
#include "flash/flash_image.h"
#include "flash/variable_store_image.h"
#include "flash_fixture.h"
#include "process.h"
#include "records/capsule_handoff_file.h"
#include "report/names.h"

namespace {

using namespace flash_test;

// Takes the file as text and turns it into unsigned bytes, so a char that is negative on this
// platform comes back as its value from 0x80 to 0xFF. The offsets and byte comparisons below
// depend on that.
bytes read_bytes(const std::string &path) {
  std::string text = capsule_test::slurp(path);
  return {text.begin(), text.end()};
}

// Opened binary so that no byte is translated on the way out, and truncated so that a shorter
// image leaves no tail of a longer file written earlier under the same name.
void write_bytes(const std::string &path, const bytes &data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Copies size bytes from offset at. There is no range check: the caller must keep at + size within
// data, which the tests do by asserting the length of an image before they cut it, or by taking
// offsets from a reader that has accepted it.
bytes slice(const bytes &data, size_t at, size_t size) {
  return bytes(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + size));
}

// Makes a copy of what the view points at, so the result can be compared or patched without
// touching the image under the view.
bytes bytes_of(FLASH_VIEW view) { return bytes(view.Bytes, view.Bytes + view.Size); }

// The two things the outside tools and our readers can both say of a section. The defaulted
// equality lets whole lists be compared in one EXPECT_EQ, so a missing, added or reordered section
// fails as well as a wrong size.
struct SectionFact {
  uint8_t type;
  uint32_t size;
  bool operator==(const SectionFact &) const = default;
};

// Steps NextFfsSection through the file's data with one cursor until it returns something other
// than FlashOk. FlashEnd is the one good way to stop. Another result is recorded as a failure
// without ending the test, and the sections read so far are still returned.
std::vector<FFS_SECTION> sections_of(const FFS_FILE &file) {
  std::vector<FFS_SECTION> sections;
  uint32_t cursor = 0;
  FFS_SECTION section;
  FLASH_RESULT result;
  while ((result = NextFfsSection(file.Data, &cursor, &section)).Problem == FlashOk) sections.push_back(section);
  EXPECT_EQ(result.Problem, FlashEnd) << FlashProblemText(result.Problem);
  return sections;
}

// Takes Bytes.Size, the section with its header, and not Data.Size, since the sizes compared with
// it from fwupd's tree count the header too.
std::vector<SectionFact> facts_of(const std::vector<FFS_SECTION> &sections) {
  std::vector<SectionFact> facts;
  for (const FFS_SECTION &section : sections) facts.push_back({section.Type, section.Bytes.Size});
  return facts;
}

// The module's file as the project's readers find it in a volume.
struct ModuleInVolume {
  // Holds the bytes that the views in volume, file and sections point into. It must outlive them
  // and must not be resized or replaced after find_module has run. A copy of the struct would have
  // views that still point into the first one's image.
  bytes image;
  FIRMWARE_VOLUME volume;
  FFS_FILE file;
  std::vector<FFS_SECTION> sections;
};

// The bare PEIM file in a volume of its own, as a firmware build's volume holds it.
bytes ffs_in_volume(const bytes &ffs) {
  // A volume of 0x1000 bytes is built with the file as its first, so the file starts at 0x48,
  // right after the volume header. The module's file has to fit in what is left of the 4 KiB.
  flash::volume_writer writer(EFI_FIRMWARE_FILE_SYSTEM2_GUID, 0x1000, 0x1000);
  writer.add(ffs);
  return writer.finish();
}

// Fills found in the order its parts depend on each other: bytes, volume, file, sections. ASSERT
// leaves this function alone and not the calling test, which is why callers wrap it in
// ASSERT_NO_FATAL_FAILURE. Without the wrapper a test would go on with members that were never
// filled.
void find_module(bytes image, uint32_t volume_offset, ModuleInVolume *found) {
  // The image is moved to its final home before a view of it is taken. With the view taken from
  // the parameter, its pointers would rest on a buffer this function no longer owns.
  found->image = std::move(image);
  FLASH_VIEW view = view_of(found->image);
  ASSERT_EQ(ReadFirmwareVolume(view, volume_offset, &found->volume).Problem, FlashOk);
  ASSERT_EQ(FindFfsFile(&found->volume, &gCapsuleHandoffPeiFileGuid, &found->file).Problem, FlashOk);
  found->sections = sections_of(found->file);
}

// Returns the first match, or null when there is none. The pointer leads into the caller's vector,
// so it holds while that vector is neither changed nor destroyed.
const FFS_SECTION *section_of_type(const std::vector<FFS_SECTION> &sections, uint8_t type) {
  for (const FFS_SECTION &section : sections) {
    if (section.Type == type) return &section;
  }
  return nullptr;
}

// PUSH EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID, END.
const bytes kDependency = {0x02, 0x3D, 0x64, 0x94, 0xF8, 0x49, 0xC4, 0xD1, 0x42,
                           0x8E, 0xA8, 0x85, 0xBD, 0xD8, 0xC6, 0x5B, 0xDE, 0x08};

// Reads both files with their own readers and checks the TE image against the PE32 in three steps:
// the header fields that must carry over, the section headers, then the raw data. The size is held
// to a budget and recorded as a test property, so that growth shows up in the results.
TEST(TeImage, IsThePe32WithItsHeadersStripped) {
  bytes pe32 = read_bytes(CAPSULE_HANDOFF_IMAGE);
  bytes te = read_bytes(CAPSULE_HANDOFF_TE_IMAGE);
  PE_COFF_IMAGE pe_image;
  PE_COFF_IMAGE te_image;
  ASSERT_EQ(ReadPe32Image(view_of(pe32), &pe_image).Problem, FlashOk);
  ASSERT_EQ(ReadTeImage(view_of(te), &te_image).Problem, FlashOk);
  std::cout << "CapsuleHandoffPei.te: " << te.size() << " bytes (budget " << CAPSULE_HANDOFF_TE_BUDGET
            << "; the PE32 is " << pe32.size() << ", StrippedSize " << te_image.StrippedSize << ")\n";
  RecordProperty("te_bytes", static_cast<int>(te.size()));
  EXPECT_LE(te.size(), size_t{CAPSULE_HANDOFF_TE_BUDGET})
      << "the TE image grew past its budget (firmware/budgets.cmake)";

  EXPECT_EQ(get16(te, 0), 0x5A56) << "VZ";
  // A TE image drops the DOS and PE headers up to the section table and puts its own 40-byte
  // header there. The value is also what turns offsets of the PE32 into offsets of the TE image,
  // so it must be exact.
  EXPECT_EQ(te_image.StrippedSize, pe_image.SectionTableOffset) << "everything before the section table";
  // The 40 is the TE header that replaces the stripped part. The base pinned in the flash image
  // test below implies a StrippedSize of 0x170, 368 bytes, so the TE image is 368 - 40 = 328 bytes
  // shorter than the PE32.
  EXPECT_EQ(te.size(), pe32.size() - te_image.StrippedSize + 40);
  EXPECT_EQ(te_image.Machine, IMAGE_FILE_MACHINE_I386);
  EXPECT_EQ(te_image.Subsystem, pe_image.Subsystem);
  EXPECT_EQ(te_image.AddressOfEntryPoint, pe_image.AddressOfEntryPoint);
  EXPECT_EQ(te_image.BaseOfCode, pe_image.BaseOfCode);
  EXPECT_EQ(te_image.ImageBase, pe_image.ImageBase) << "as linked: a firmware build rebases it where it places it";
  // The directory entries are compared unchanged because they hold addresses relative to the image
  // base, and stripping the headers does not move those.
  EXPECT_EQ(te_image.Relocations.VirtualAddress, pe_image.Relocations.VirtualAddress);
  EXPECT_EQ(te_image.Relocations.Size, pe_image.Relocations.Size);
  EXPECT_GT(te_image.Relocations.Size, 0u);
  EXPECT_EQ(te_image.Debug.VirtualAddress, pe_image.Debug.VirtualAddress);
  EXPECT_EQ(te_image.Debug.Size, pe_image.Debug.Size);
  ASSERT_EQ(te_image.NumberOfSections, pe_image.NumberOfSections);
  bool reloc_kept = false;
  for (uint32_t index = 0; index < te_image.NumberOfSections; ++index) {
    IMAGE_SECTION pe_section;
    IMAGE_SECTION te_section;
    ReadImageSection(&pe_image, index, &pe_section);
    ReadImageSection(&te_image, index, &te_section);
    // Takes eight characters by count, since a section name that fills its field has no
    // terminating zero. Shorter names keep their zero padding in the string, hence starts_with and
    // not an equality.
    std::string name(reinterpret_cast<const char *>(te_section.Name), 8);
    reloc_kept = reloc_kept || name.starts_with(".reloc");
    // Name lies at the start of the 40-byte section header, so this compares the header whole, its
    // raw data pointer included. That pointer still counts from the start of the PE32.
    EXPECT_EQ(std::memcmp(te_section.Name, pe_section.Name, 40), 0) << name << ": the section header as it was";
    // The headers are identical, yet the data lies 328 bytes earlier in the TE image. The
    // comparison can hold only with a RawOffset that is an offset into the file that was read,
    // with StrippedSize - 40 already taken off for the TE image.
    EXPECT_EQ(slice(te, te_section.RawOffset, te_section.SizeOfRawData),
              slice(pe32, pe_section.RawOffset, pe_section.SizeOfRawData))
        << name;
  }
  EXPECT_TRUE(reloc_kept) << ".reloc stays, so that the image can be rebased where it is placed";
}

// First pins the fixed bytes of the 24-byte file header straight from the file, then lets our
// readers find the same file in a volume and take its sections apart. The raw checks do not depend
// on the readers being right.
TEST(ModuleFile, HoldsTheDependencyTheTeImageItsNameAndVersion) {
  bytes ffs = read_bytes(CAPSULE_HANDOFF_FFS_FILE);
  bytes te = read_bytes(CAPSULE_HANDOFF_TE_IMAGE);
  std::cout << "CapsuleHandoffPei.ffs: " << ffs.size() << " bytes\n";
  RecordProperty("ffs_bytes", static_cast<int>(ffs.size()));
  ASSERT_GE(ffs.size(), 24u);
  EXPECT_TRUE(FlashGuidEqual(ffs.data(), &gCapsuleHandoffPeiFileGuid));
  EXPECT_EQ(ffs[17], 0xAA) << "no checksum attribute, so the fixed file checksum";
  EXPECT_EQ(ffs[18], EFI_FV_FILETYPE_PEIM);
  EXPECT_EQ(ffs[19], 0x00) << "attributes";
  // The size has three bytes, 20 to 22. The 32-bit read also picks up State in byte 23, which the
  // mask takes off.
  EXPECT_EQ(get32(ffs, 20) & 0xFFFFFF, ffs.size());
  // Under erase polarity 1 a state bit counts as set when it is programmed to zero. The three
  // lowest bits, header under construction, header valid and data valid, are set here: 0xFF with
  // 0x07 cleared is 0xF8.
  EXPECT_EQ(ffs[23], 0xF8) << "header valid and data valid, under erase polarity 1";
  uint8_t sum = 0;
  // Sums the 24 header bytes modulo 256 with bytes 17 and 23 counted as zero. The two are left out
  // because State changes as a file is written and the file checksum is a field of its own;
  // neither may disturb the header's sum.
  for (size_t at = 0; at < 24; ++at) sum = static_cast<uint8_t>(sum + (at == 17 || at == 23 ? 0 : ffs[at]));
  EXPECT_EQ(sum, 0) << "header checksum, with State and the file checksum counted as zero";

  ModuleInVolume module;
  ASSERT_NO_FATAL_FAILURE(find_module(ffs_in_volume(ffs), 0, &module));
  // The file as found is exactly as long as the one written. Padding up to the next file in the
  // volume is not counted as part of it.
  EXPECT_EQ(bytes_of(module.file.Bytes), ffs);
  std::vector<uint8_t> types;
  for (const FFS_SECTION &section : module.sections) types.push_back(section.Type);
  EXPECT_EQ(types, (std::vector<uint8_t>{EFI_SECTION_PEI_DEPEX, EFI_SECTION_TE, EFI_SECTION_USER_INTERFACE,
                                         EFI_SECTION_VERSION}));
  // A fatal check, because the lines below index the four sections directly. The comparison of
  // types above does not stop the test when the list is shorter.
  ASSERT_EQ(module.sections.size(), 4u);
  EXPECT_EQ(bytes_of(module.sections[0].Data), kDependency);
  EXPECT_EQ(bytes_of(module.sections[1].Data), te);
  EXPECT_EQ(flash::utf16_text(module.sections[2].Data), "CapsuleHandoffPei");
  // The data of a version section starts with a 16-bit build number, and the version string
  // follows it. The string itself is checked through fwupd further down.
  EXPECT_EQ(get16(bytes_of(module.sections[3].Data), 0), 1) << "build number";
}

constexpr uint32_t kFlashSize = 0x30000;
// The image ends where the 32-bit address space ends, so its first byte is at 0x100000000 -
// 0x30000 = 0xFFFD0000. The type is 64 bits wide because 4 GiB itself does not fit in 32.
constexpr uint64_t kFlashBase = SIZE_4GB - kFlashSize;

// An update variable the module would not follow is refused in one line, and no image is
// written, by --chip and --flash alike.
TEST(FlashImage, AnUpdateDataTheModuleWouldNotFollowIsRefused) {
  struct Case {
    const char *value;
    std::string line;
  } cases[] = {
      {"0", "--update-data: 0 names no descriptor list, and the module would find none"},
      {"0x10002", "--update-data: 0x00010002 is off a 4-byte boundary, where the module rejects the descriptor list"},
      {"0x100010000",
       "--update-data: 0x100010000 lies at or above 4 GiB; the module follows only its low 32 bits, to 0x00010000"},
  };
  const std::string out = std::filesystem::temp_directory_path() / ("update-data." + std::to_string(getpid()) + ".bin");
  for (const char *option : {"--chip", "--flash"}) {
    for (const Case &c : cases) {
      std::filesystem::remove(out);
      capsule_test::ProcessResult run =
          capsule_test::run_process({CAPSULE_FLASH_FILES, CAPSULE_HANDOFF_IMAGE, option, out, "--update-data", c.value});
      EXPECT_EQ(run.exit_status, 2) << option << " " << c.value;
      EXPECT_EQ(run.err, "capsule-flash-files: " + c.line + "\n") << option << " " << c.value;
      EXPECT_FALSE(std::filesystem::exists(out)) << option << " " << c.value;
    }
  }
  // The highest the module follows is written.
  capsule_test::ProcessResult run =
      capsule_test::run_process({CAPSULE_FLASH_FILES, CAPSULE_HANDOFF_IMAGE, "--chip", out, "--update-data", "0xFFFFFFFC"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_TRUE(std::filesystem::exists(out));
  std::filesystem::remove(out);
}

TEST(FlashImage, VolumesVariableAndModuleAtTheirPlaces) {
  bytes flash = read_bytes(CAPSULE_HANDOFF_FLASH_IMAGE);
  ASSERT_EQ(flash.size(), kFlashSize) << "three volumes of 64 KiB, the last ending at 0xFFFFFFFF";
  const uint32_t volumes[] = {0, 0x10000, 0x20000};
  const EFI_GUID *file_systems[] = {&EFI_SYSTEM_NV_DATA_FV_GUID, &EFI_FIRMWARE_FILE_SYSTEM2_GUID,
                                    &EFI_FIRMWARE_FILE_SYSTEM2_GUID};
  for (int i = 0; i < 3; ++i) {
    FIRMWARE_VOLUME volume;
    ASSERT_EQ(ReadFirmwareVolume(view_of(flash), volumes[i], &volume).Problem, FlashOk) << i;
    EXPECT_TRUE(FlashGuidEqual(volume.FileSystemGuid, file_systems[i])) << i;
    EXPECT_EQ(volume.Bytes.Size, i == 0 ? flash::flash_image_store_region : 0x10000u) << i;
    EXPECT_EQ(get32(flash, volumes[i] + 44), 0x0003FEFFu) << i << ": attributes, erase polarity 1 among them";
    EXPECT_EQ(volume.ErasedByte, 0xFF) << i;
  }
  EXPECT_EQ(slice(flash, flash::flash_image_store_region, flash::flash_image_store_region),
            bytes(flash::flash_image_store_region, 0xFF))
      << "the store's spare region, which a reclaim writes into, is erased";

  // The update variable, as the module reads it: eight bytes, the first descriptor's address.
  FIRMWARE_VOLUME nv;
  VARIABLE_STORE store;
  STORED_VARIABLE variable;
  ASSERT_EQ(ReadFirmwareVolume(view_of(flash), 0, &nv).Problem, FlashOk);
  ASSERT_EQ(ReadVolumeVariableStore(&nv, &store).Problem, FlashOk);
  EXPECT_EQ(store.Bytes.Origin, 0x48u);
  ASSERT_EQ(FindVariable(&store, u"CapsuleUpdateData", &EFI_CAPSULE_VENDOR_GUID, &variable).Problem, FlashOk);
  EXPECT_EQ(bytes_of(variable.Data), (bytes{0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(variable.State, 0x3F);
  EXPECT_EQ(variable.Attributes, 7u);

  // The module's file first in the volume below the last 64 KiB, its TE image rebased so
  // that it runs where its header lies: base = F + 40 - StrippedSize, on 32 bytes.
  ModuleInVolume module;
  ASSERT_NO_FATAL_FAILURE(find_module(flash, 0x10000, &module));
  EXPECT_EQ(module.file.Bytes.Origin, 0x10048u);
  EXPECT_EQ(module.file.State, 0xF8);
  EXPECT_EQ(flash[0x10048 + 17], 0xAA);
  std::vector<uint8_t> types;
  for (const FFS_SECTION &section : module.sections) types.push_back(section.Type);
  EXPECT_EQ(types, (std::vector<uint8_t>{EFI_SECTION_PEI_DEPEX, EFI_SECTION_RAW, EFI_SECTION_TE,
                                         EFI_SECTION_USER_INTERFACE, EFI_SECTION_VERSION}))
      << "a raw section before the TE section puts the image's base on 32 bytes";
  const FFS_SECTION *te_section = section_of_type(module.sections, EFI_SECTION_TE);
  ASSERT_NE(te_section, nullptr);
  const uint32_t te_at = te_section->Data.Origin;
  EXPECT_EQ(te_at, 0x10088u);
  PE_COFF_IMAGE in_flash;
  ASSERT_EQ(ReadTeImage(te_section->Data, &in_flash).Problem, FlashOk);
  const uint64_t header_address = kFlashBase + te_at;
  EXPECT_EQ(in_flash.ImageBase, header_address + 40 - in_flash.StrippedSize);
  EXPECT_EQ(in_flash.ImageBase, 0xFFFDFF40u);
  EXPECT_EQ(in_flash.ImageBase % 32, 0u);
  EXPECT_TRUE(TeRunsInPlaceAt(&in_flash, header_address));

  // Against the TE image as written alone: the same bytes but for the base and the fixups.
  bytes te = read_bytes(CAPSULE_HANDOFF_TE_IMAGE);
  PE_COFF_IMAGE alone;
  ASSERT_EQ(ReadTeImage(view_of(te), &alone).Problem, FlashOk);
  bytes placed = bytes_of(te_section->Data);
  ASSERT_EQ(placed.size(), te.size());
  const uint32_t delta = static_cast<uint32_t>(in_flash.ImageBase - alone.ImageBase);
  BASE_RELOCATION_CURSOR cursor = {0, 0};
  BASE_RELOCATION relocation;
  int fixups = 0;
  while (NextBaseRelocation(&alone, &cursor, &relocation).Problem == FlashOk) {
    EXPECT_EQ(get32(placed, relocation.Offset), get32(te, relocation.Offset) + delta) << relocation.Rva;
    put32(placed, relocation.Offset, get32(te, relocation.Offset));
    ++fixups;
  }
  EXPECT_GT(fixups, 0);
  put64(placed, 16, alone.ImageBase);
  EXPECT_EQ(placed, te);

  // The last volume: a pad file, then the volume top file with the reset vector at 0xFFFFFFF0.
  FIRMWARE_VOLUME top;
  FFS_FILE vtf;
  ASSERT_EQ(ReadFirmwareVolume(view_of(flash), 0x20000, &top).Problem, FlashOk);
  ASSERT_EQ(FindFfsFile(&top, &EFI_FFS_VOLUME_TOP_FILE_GUID, &vtf).Problem, FlashOk);
  EXPECT_EQ(vtf.Bytes.Origin + vtf.Bytes.Size, kFlashSize);
  EXPECT_EQ(vtf.Type, EFI_FV_FILETYPE_RAW);
  EXPECT_EQ(slice(flash, kFlashSize - 16, 16), (bytes{0xEB, 0xFE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}))
      << "jmp $ at 0xFFFFFFF0";
}

// What fwupdtool prints: a tree of elements. Enough XML for that: elements, attributes,
// text with the five standard entities.
struct XmlNode {
  std::string name;
  std::map<std::string, std::string> attributes;
  std::string text;
  std::vector<XmlNode> children;

  // Text of the first child of that name, or an empty string when there is none. Since number()
  // makes 0 of an empty string, a missing numeric child reads as 0, and a test that expects 0
  // could not tell the two apart.
  std::string value(const std::string &child) const {
    for (const XmlNode &node : children) {
      if (node.name == child) return node.text;
    }
    return "";
  }
  // Collects the direct children of one gtype in the order they were printed; deeper levels are
  // not searched. The pointers lead into this node, so the tree must be kept in a variable, or the
  // use must end with the statement that made the tree.
  std::vector<const XmlNode *> firmware(const std::string &gtype) const {
    std::vector<const XmlNode *> found;
    for (const XmlNode &node : children) {
      auto type = node.attributes.find("gtype");
      if (node.name == "firmware" && type != node.attributes.end() && type->second == gtype) found.push_back(&node);
    }
    return found;
  }
  // Gives the node and not its text, because the tests want its size attribute. It is null when
  // there is no such child, so it has to be checked before use unless the element is certain to
  // have data.
  const XmlNode *data() const {
    for (const XmlNode &node : children) {
      if (node.name == "data") return &node;
    }
    return nullptr;
  }
};

// A recursive reader with one position, at_, that moves forward through the text. element()
// consumes one element with all inside it and leaves at_ just past the end. Errors are thrown as
// exceptions, which fwupd() below turns into a test failure with the tool's output.
class XmlReader {
 public:
  explicit XmlReader(std::string text) : text_(std::move(text)) {}

  // Reads one element, which must be the first thing in the text after white space. What comes
  // after it is not looked at, so the end of the tool's output is not checked here.
  XmlNode root() {
    skip_space();
    XmlNode node;
    if (!element(node)) throw std::runtime_error("no element at " + std::to_string(at_));
    return node;
  }

 private:
  void skip_space() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
  }
  // Makes one pass and never looks again at what it has put out. "&amp;lt;" therefore becomes
  // "&lt;" and not "<". An ampersand that starts none of the five entities is copied as it stands.
  static std::string decoded(const std::string &raw) {
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
      static const std::pair<const char *, char> entities[] = {
          {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
      bool replaced = false;
      for (const auto &[entity, c] : entities) {
        if (raw.compare(i, std::strlen(entity), entity) == 0) {
          out.push_back(c);
          // One less than the entity's length, because the loop's own ++i steps over the last
          // character.
          i += std::strlen(entity) - 1;
          replaced = true;
          break;
        }
      }
      if (!replaced) out.push_back(raw[i]);
    }
    return out;
  }
  // Returns false, with nothing consumed, when the position is not at a '<'. Otherwise it takes
  // the start tag, its attributes and then text and children by turns, until an end tag closes
  // this element. Text split up by children is joined into one string.
  bool element(XmlNode &node) {
    if (at_ >= text_.size() || text_[at_] != '<') return false;
    // The tag is taken to end at the first '>', so one inside an attribute value has to be written
    // as an entity.
    size_t end = text_.find('>', at_);
    if (end == std::string::npos) throw std::runtime_error("unterminated tag");
    std::string tag = text_.substr(at_ + 1, end - at_ - 1);
    at_ = end + 1;
    // A tag such as <data/> has no content and no end tag. The slash comes off before the name is
    // read, or the name would be "data/" and lookups by name would miss it.
    bool empty = !tag.empty() && tag.back() == '/';
    if (empty) tag.pop_back();
    std::istringstream words(tag);
    words >> node.name;
    std::regex attribute(R"re((\w+)="([^"]*)")re");
    for (std::sregex_iterator it(tag.begin(), tag.end(), attribute), last; it != last; ++it) {
      node.attributes[(*it)[1]] = decoded((*it)[2]);
    }
    if (empty) return true;
    for (;;) {
      size_t next = text_.find('<', at_);
      if (next == std::string::npos) throw std::runtime_error("no end tag for " + node.name);
      node.text += decoded(text_.substr(at_, next - at_));
      at_ = next;
      // An end tag closes the innermost open element, and its name is not compared with the start
      // tag's. The nesting is taken as the tool printed it.
      if (text_.compare(at_, 2, "</") == 0) {
        at_ = text_.find('>', at_) + 1;
        return true;
      }
      XmlNode child;
      // The result needs no check: at_ has just been set to a '<', and the one case that returns
      // false is a position without it.
      element(child);
      node.children.push_back(std::move(child));
    }
  }

  std::string text_;
  size_t at_ = 0;
};

// Base 0 lets the prefix decide, so "0x10" is 16 and "10" is ten; a leading zero without the x
// means octal. Text that does not start with a number makes stoull throw.
uint64_t number(const std::string &text) { return text.empty() ? 0 : std::stoull(text, nullptr, 0); }

// A row of UEFIExtract's report: type, subtype, base, size, CRC32, name (the depth marks
// taken off the name, the GUID and the text after it apart).
struct ReportRow {
  std::string type;
  std::string subtype;
  uint64_t base = 0;
  uint64_t size = 0;
  std::string name;
};

// Takes spaces and dashes off the front, but only spaces off the end: "--- PEI module " becomes
// "PEI module". Dashes inside, as in a GUID, stay. A field with nothing but spaces and dashes
// becomes empty.
std::string trimmed(const std::string &text) {
  size_t first = text.find_first_not_of(" -");
  size_t last = text.find_last_not_of(' ');
  return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// Splits the report's lines at '|' into rows, kept in the order of the report. The tests rely on
// that order, since a volume's row comes before those of its files and a file's before its
// sections. A report that cannot be opened gives no rows, which the callers' checks for a found
// row then catch.
std::vector<ReportRow> read_report(const std::string &path) {
  std::ifstream report(path);
  std::vector<ReportRow> rows;
  std::string line;
  std::getline(report, line);  // the column heads
  while (std::getline(report, line)) {
    std::vector<std::string> fields;
    std::stringstream split(line);
    for (std::string field; std::getline(split, field, '|');) fields.push_back(field);
    if (fields.size() < 6) continue;
    ReportRow row;
    row.type = trimmed(fields[0]);
    row.subtype = trimmed(fields[1]);
    // Base and size are hexadecimal in the report with or without a prefix, so the base is given
    // and not left to the text.
    row.base = std::stoull(trimmed(fields[2]), nullptr, 16);
    row.size = std::stoull(trimmed(fields[3]), nullptr, 16);
    // Field 4, the CRC32, is skipped. From field 5 on the parts are put together again with " | "
    // between them, so a name made of a GUID and a text reads the same whatever padding the report
    // had around its bars.
    for (size_t i = 5; i < fields.size(); ++i) row.name += (i > 5 ? " | " : "") + trimmed(fields[i]);
    rows.push_back(row);
  }
  return rows;
}

// The cast to unsigned char is needed because tolower is undefined for negative values other than
// EOF, which a signed char can hold.
std::string lower(std::string text) {
  for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

class OutsideCheckers : public testing::Test {
 protected:
  // A missing tool is a failure and not a skip, so a machine without the tools cannot report these
  // checks as passed. find_module gets copies of the bytes, which leaves flash and ffs whole for
  // the tests to cut up.
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(FWUPDTOOL)) << "no fwupdtool: run scripts/install-deps";
    ASSERT_TRUE(std::filesystem::exists(UEFIEXTRACT)) << "no UEFIExtract: run scripts/install-deps";
    std::filesystem::create_directories(kScratch);
    flash = read_bytes(CAPSULE_HANDOFF_FLASH_IMAGE);
    ffs = read_bytes(CAPSULE_HANDOFF_FFS_FILE);
    ASSERT_EQ(flash.size(), kFlashSize);
    ASSERT_NO_FATAL_FAILURE(find_module(flash, 0x10000, &in_flash));
    ASSERT_NO_FATAL_FAILURE(find_module(ffs_in_volume(ffs), 0, &alone));
  }

  // Writes the bytes into the build tree and returns where.
  static std::string scratch(const std::string &name, const bytes &data) {
    // Writing the same name again replaces the file. Tests give different names to images they
    // want to keep for a look after a failure.
    std::string path = std::string(kScratch) + "/" + name;
    write_bytes(path, data);
    return path;
  }

  // Runs firmware-parse with the type named by the caller, so fwupd does not have to guess what
  // the bytes are. A bad exit code or unreadable output is recorded as a failure, and in the
  // second case an empty node comes back, so the caller's own checks fail too instead of crashing
  // on an exception.
  static XmlNode fwupd(const std::string &path, const std::string &type) {
    capsule_test::ProcessResult run = capsule_test::run_process({FWUPDTOOL, "firmware-parse", path, type});
    EXPECT_EQ(run.exit_status, 0) << path << " as " << type << ": " << run.err;
    try {
      return XmlReader(run.out).root();
    } catch (const std::exception &error) {
      ADD_FAILURE() << path << " as " << type << ": fwupdtool printed no tree (" << error.what() << "): " << run.out;
      return {};
    }
  }

  // UEFIExtract's report of the file, and every line it printed: its warnings.
  static std::vector<ReportRow> uefi_extract(const std::string &path, std::vector<std::string> *warnings) {
    // The tool writes its report beside the input. The old one is removed first, or a run that
    // wrote nothing would be judged by the report of an earlier run.
    std::filesystem::remove(path + ".report.txt");
    capsule_test::ProcessResult run = capsule_test::run_process({UEFIEXTRACT, path, "report"});
    EXPECT_EQ(run.exit_status, 0) << path;
    std::stringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
      // Lines are added to what the vector already holds. A test that calls this twice with one
      // vector has to clear it in between.
      if (!line.empty()) warnings->push_back(line);
    }
    return read_report(path + ".report.txt");
  }

  // A lone volume's variable store as UEFIExtract reads it: the names of its valid entries, in
  // order, and how many it calls invalid (replaced copies). Any warning but the one about the
  // volume top file, which UEFIExtract notes for every volume alone, fails the test.
  struct ExtractedStore {
    std::vector<std::string> entries;
    size_t invalid = 0;
  };
  static ExtractedStore uefi_extract_store(const std::string &path) {
    std::vector<std::string> warnings;
    std::vector<ReportRow> rows = uefi_extract(path, &warnings);
    for (const std::string &warning : warnings) {
      if (warning.find("Volume Top File") == std::string::npos) ADD_FAILURE() << "UEFIExtract: " << warning;
    }
    ExtractedStore store;
    for (const ReportRow &row : rows) {
      if (row.type != "VSS entry") continue;
      if (row.subtype == "Invalid") {
        ++store.invalid;
      } else {
        store.entries.push_back(row.name.substr(row.name.find("| ") + 2));
      }
    }
    return store;
  }

  // The module's file in fwupd's tree: its GUID, type, size and sections against our readers.
  static void expect_fwupd_module(const XmlNode &file, const ModuleInVolume &module) {
    // GUIDs appear in lower case in fwupd's tree, so our text is lowered for it. UEFIExtract's
    // report is compared with guid_text as it is.
    EXPECT_EQ(file.value("id"), lower(capsule_sim::guid_text(gCapsuleHandoffPeiFileGuid)));
    EXPECT_EQ(number(file.value("type")), EFI_FV_FILETYPE_PEIM);
    // fwupd gives a file's size rounded up to the 8-byte boundary the next file starts at.
    EXPECT_EQ(number(file.value("size")), (module.file.Bytes.Size + 7u) & ~7u);
    std::vector<SectionFact> sections;
    for (const XmlNode *section : file.firmware("FuEfiSection")) {
      sections.push_back({static_cast<uint8_t>(number(section->value("type"))),
                          static_cast<uint32_t>(number(section->value("size")))});
      if (sections.back().type == EFI_SECTION_USER_INTERFACE) {
        EXPECT_EQ(section->value("user_interface"), "CapsuleHandoffPei");
      }
      if (sections.back().type == EFI_SECTION_VERSION) {
        EXPECT_EQ(section->value("version"), "1.0");
      }
    }
    // One comparison covers count, order, types and sizes. The sizes are those in the section
    // headers, without the padding up to the next section.
    EXPECT_EQ(sections, facts_of(module.sections));
  }

  // The module's file in UEFIExtract's report, from the row of the file on.
  static void expect_report_module(const std::vector<ReportRow> &rows, uint64_t volume_base,
                                   const ModuleInVolume &module) {
    std::string name = capsule_sim::guid_text(gCapsuleHandoffPeiFileGuid) + " | CapsuleHandoffPei";
    // Takes the first file row in the rows it is given. When the image has other files, the caller
    // must pass rows that start at the module's volume or at the module's own row.
    auto file = std::find_if(rows.begin(), rows.end(), [&](const ReportRow &row) { return row.type == "File"; });
    ASSERT_NE(file, rows.end());
    EXPECT_EQ(file->subtype, "PEI module");
    EXPECT_EQ(file->name, name);
    // Our reader's origins count from the start of the image it was given, which need not be the
    // image the tool was given. So the file's distance into its volume is added to the base the
    // tool should show: 0x10000 + (0x10048 - 0x10000) = 0x10048 in the flash image.
    EXPECT_EQ(file->base, volume_base + (module.file.Bytes.Origin - module.volume.Bytes.Origin));
    EXPECT_EQ(file->size, module.file.Bytes.Size);
    const std::map<uint8_t, std::string> names = {{EFI_SECTION_PEI_DEPEX, "PEI dependency"},
                                                  {EFI_SECTION_RAW, "Raw"},
                                                  {EFI_SECTION_TE, "TE image"},
                                                  {EFI_SECTION_USER_INTERFACE, "UI"},
                                                  {EFI_SECTION_VERSION, "Version"}};
    // The file's sections must be the very next rows, in order. The check for the end of the rows
    // inside the loop is fatal, because the lines after it read through the iterator.
    auto row = file + 1;
    for (const FFS_SECTION &section : module.sections) {
      ASSERT_NE(row, rows.end());
      EXPECT_EQ(row->type, "Section");
      // at() throws for a section type that is not in the map, so a new kind of section in the
      // module's file needs its UEFIExtract name added above.
      EXPECT_EQ(row->subtype, names.at(section.Type));
      EXPECT_EQ(row->size, section.Bytes.Size) << row->subtype;
      ++row;
    }
  }

  static constexpr const char *kScratch = OUTSIDE_CHECK_DIR;
  bytes flash;
  bytes ffs;
  // The module as it lies in the flash image: rebased for its address and with a raw section
  // before the TE section.
  ModuleInVolume in_flash;
  // The module from the bare PEIM file, in a volume made for it: with the linked base and without
  // the raw section. Its section list is therefore one shorter than in_flash's.
  ModuleInVolume alone;
};

TEST_F(OutsideCheckers, FwupdFindsTheModuleAndTheVariable) {
  XmlNode image = fwupd(scratch("Flash.fd", flash), "ifd-bios");
  std::vector<const XmlNode *> volumes = image.firmware("FuEfiVolume");
  ASSERT_EQ(volumes.size(), 3u) << "fwupd drops a volume it cannot read and still exits 0: count them";
  EXPECT_EQ(volumes[0]->value("id"), lower(capsule_sim::guid_text(EFI_SYSTEM_NV_DATA_FV_GUID)));
  EXPECT_EQ(number(volumes[1]->value("offset")), 0x10000u);
  EXPECT_EQ(number(volumes[2]->value("offset")), 0x20000u);
  EXPECT_EQ(number(volumes[0]->value("size")), flash::flash_image_store_region);
  for (const XmlNode *volume : {volumes[1], volumes[2]}) EXPECT_EQ(number(volume->value("size")), 0x10000u);

  auto expect_variable = [](const XmlNode &store) {
    std::vector<const XmlNode *> variables = store.firmware("FuEfiVssAuthVariable");
    ASSERT_EQ(variables.size(), 1u);
    EXPECT_EQ(variables[0]->value("id"), "CapsuleUpdateData");
    EXPECT_EQ(variables[0]->value("vendor_guid"), lower(capsule_sim::guid_text(EFI_CAPSULE_VENDOR_GUID)));
    EXPECT_EQ(variables[0]->value("state"), "variable-added");
    EXPECT_EQ(variables[0]->value("attributes"), "non-volatile,bootservice-access,runtime-access");
    EXPECT_EQ(number(variables[0]->value("size")), 60u + 36u + 8u);
    ASSERT_NE(variables[0]->data(), nullptr);
    EXPECT_EQ(number(variables[0]->data()->attributes.at("size")), 8u);
  };
  std::vector<const XmlNode *> stores = volumes[0]->firmware("FuEfiVss2VariableStore");
  ASSERT_EQ(stores.size(), 1u);
  expect_variable(*stores[0]);
  XmlNode store = fwupd(scratch("Flash.fd.store", slice(flash, 0x48, 0x10000 - 0x48)), "efi-vss2-variable-store");
  expect_variable(store);

  auto expect_module_volume = [](const XmlNode &volume, const ModuleInVolume &module) {
    std::vector<const XmlNode *> file_systems = volume.firmware("FuEfiFilesystem");
    ASSERT_EQ(file_systems.size(), 1u);
    std::vector<const XmlNode *> files = file_systems[0]->firmware("FuEfiFile");
    ASSERT_EQ(files.size(), 1u);
    expect_fwupd_module(*files[0], module);
  };
  expect_module_volume(*volumes[1], in_flash);
  expect_module_volume(fwupd(scratch("Flash.fd.peim.fv", slice(flash, 0x10000, 0x10000)), "efi-volume"), in_flash);
  expect_module_volume(fwupd(scratch("CapsuleHandoffPei.ffs.fv", ffs_in_volume(ffs)), "efi-volume"), alone);
  expect_fwupd_module(fwupd(scratch("CapsuleHandoffPei.ffs", ffs), "efi-file"), alone);

  XmlNode top = fwupd(scratch("Flash.fd.top.fv", slice(flash, 0x20000, 0x10000)), "efi-volume");
  std::vector<const XmlNode *> file_systems = top.firmware("FuEfiFilesystem");
  ASSERT_EQ(file_systems.size(), 1u);
  std::vector<const XmlNode *> files = file_systems[0]->firmware("FuEfiFile");
  ASSERT_EQ(files.size(), 2u) << "a pad file, then the volume top file";
  EXPECT_EQ(number(files[0]->value("type")), EFI_FV_FILETYPE_FFS_PAD);
  EXPECT_EQ(files[1]->value("id"), lower(capsule_sim::guid_text(EFI_FFS_VOLUME_TOP_FILE_GUID)));
}

// The store writer's finished states (before a write, after an append, after an update) in the
// NV-data volume of Flash.fd, read by both tools: the live variables are the ones the
// project's reader finds, and the old copy of an update is no longer one. The states between
// programs are judged by the store rules only (tests/variable_store_writer_test.cpp): the tools
// misread them, as the notes on them say.
TEST_F(OutsideCheckers, BothToolsReadTheStoreWritersFinishedStates) {
  constexpr EFI_GUID kOtherVendor = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  constexpr uint32_t kStoreAt = 0x48;
  const bytes old_value = {0x00, 0x00, 0x01, 0x00, 0, 0, 0, 0};
  const bytes new_value = {0x00, 0x20, 0x30, 0x00, 0, 0, 0, 0};
  const flash::variable_entry other = {u"Other", kOtherVendor, 7, {'k', 'e', 'p', 't'}};
  const flash::variable_entry old_copy = {u"CapsuleUpdateData", EFI_CAPSULE_VENDOR_GUID, 7, old_value};
  struct Case {
    const char *name;
    std::vector<flash::variable_entry> before;
    bool write;
    std::vector<std::string> live;  // fwupd's variables in state variable-added, in order
    size_t invalid;                 // UEFIExtract's entries it calls invalid (deleted copies)
  } cases[] = {
      {"before an append", {other}, false, {"Other"}, 0},
      {"after an append", {other}, true, {"Other", "CapsuleUpdateData"}, 0},
      {"before an update", {other, old_copy}, false, {"Other", "CapsuleUpdateData"}, 0},
      {"after an update", {other, old_copy}, true, {"Other", "CapsuleUpdateData"}, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    store_test::ByteChip chip{flash::variable_store(flash::flash_image_store_region - kStoreAt, c.before)};
    if (c.write) {
      ASSERT_EQ(store_test::write(chip, u"CapsuleUpdateData", EFI_CAPSULE_VENDOR_GUID, new_value).Status, VariableWritten);
    }
    bytes volume = slice(flash, 0, flash::flash_image_store_region);
    std::copy(chip.bytes.begin(), chip.bytes.end(), volume.begin() + kStoreAt);
    std::string file = std::string("store-") + (c.write ? "after-" : "before-") + std::to_string(c.before.size()) + ".fv";
    XmlNode parsed = fwupd(scratch(file, volume), "efi-volume");
    std::vector<const XmlNode *> stores = parsed.firmware("FuEfiVss2VariableStore");
    ASSERT_EQ(stores.size(), 1u);
    std::vector<std::string> live;
    for (const XmlNode *variable : stores[0]->firmware("FuEfiVssAuthVariable")) {
      if (variable->value("state") == "variable-added") live.push_back(variable->value("id"));
    }
    EXPECT_EQ(live, c.live) << "fwupd";
    ExtractedStore extracted = uefi_extract_store(scratch(file, volume));
    EXPECT_EQ(extracted.entries, c.live) << "UEFIExtract";
    EXPECT_EQ(extracted.invalid, c.invalid) << "UEFIExtract";
    // And the project's reader: the new value after a write, the old one before an update.
    store_test::Read read = store_test::read(chip.bytes, u"CapsuleUpdateData", EFI_CAPSULE_VENDOR_GUID);
    EXPECT_EQ(read.value, c.write ? new_value : c.before.size() == 2 ? old_value : bytes{});
  }
}

// After a reclaim, the store's unit as FlashStore.fd holds it: its first region erased, the
// compacted volume at 0x8000. Both tools read that volume with the live variables alone and no
// replaced copy; UEFIExtract finds it in the whole unit too. (fwupd reads the volume cut out
// of the unit, as efi-volume: it takes no bare unit with a gap before its volume.)
TEST_F(OutsideCheckers, BothToolsReadTheStoreAfterAReclaim) {
  struct Chip {
    bytes unit;
    static UINT8 program(VOID *context, UINT32 offset, UINT8 value) {
      static_cast<Chip *>(context)->unit[offset] &= value;
      return FLASH_STATUS_READY;
    }
    static UINT8 erase(VOID *context, UINT32 offset) {
      bytes &unit = static_cast<Chip *>(context)->unit;
      std::fill(unit.begin() + offset, unit.begin() + offset + 0x1000, 0xFF);
      return FLASH_STATUS_READY;
    }
  } chip{read_bytes(CAPSULE_HANDOFF_FLASH_STORE)};
  const bytes kept = {'k', 'e', 'p', 't'};
  constexpr EFI_GUID kOtherVendor = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  bool reclaimed = false;
  for (uint32_t update = 0; !reclaimed; ++update) {
    VARIABLE_UNIT view = {{chip.unit.data(), static_cast<UINT32>(chip.unit.size()), 0}, 0x1000};
    VARIABLE_UNIT_PORT port = {&chip, Chip::program, Chip::erase};
    bytes value(8, static_cast<uint8_t>(update));
    VARIABLE_WRITE_RESULT result = WriteUnitVariable(&view, &port, u"CapsuleUpdateData", &EFI_CAPSULE_VENDOR_GUID, 7,
                                                     value.data(), 8);
    ASSERT_EQ(result.Status, VariableWritten);
    if (update == 0) {
      ASSERT_EQ(WriteUnitVariable(&view, &port, u"Other", &kOtherVendor, 7, kept.data(), 4).Status, VariableWritten);
    }
    reclaimed = result.Reclaimed != FALSE;
  }
  ASSERT_EQ(slice(chip.unit, 0, 0x8000), bytes(0x8000, 0xFF)) << "the old region erased";
  bytes volume = slice(chip.unit, 0x8000, 0x8000);
  XmlNode parsed = fwupd(scratch("store-reclaimed.fv", volume), "efi-volume");
  std::vector<const XmlNode *> stores = parsed.firmware("FuEfiVss2VariableStore");
  ASSERT_EQ(stores.size(), 1u);
  std::vector<std::string> live;
  for (const XmlNode *variable : stores[0]->firmware("FuEfiVssAuthVariable")) {
    if (variable->value("state") == "variable-added") live.push_back(variable->value("id"));
  }
  EXPECT_EQ(live, std::vector<std::string>({"Other", "CapsuleUpdateData"})) << "fwupd";
  for (const std::string &file : {std::string("store-reclaimed.fv"), std::string("FlashStore-reclaimed.fd")}) {
    SCOPED_TRACE(file);
    ExtractedStore extracted = uefi_extract_store(scratch(file, file.back() == 'v' ? volume : chip.unit));
    EXPECT_EQ(extracted.entries, std::vector<std::string>({"Other", "CapsuleUpdateData"})) << "UEFIExtract";
    EXPECT_EQ(extracted.invalid, 0u) << "the compacted store holds no replaced copy";
  }
}

// The two pflash units of make image are Flash.fd cut at its NV-data volume.
TEST_F(OutsideCheckers, ThePflashUnitsAreTheFlashImageCutAtItsStore) {
  bytes code = read_bytes(CAPSULE_HANDOFF_FLASH_CODE);
  bytes store = read_bytes(CAPSULE_HANDOFF_FLASH_STORE);
  ASSERT_EQ(store.size(), 0x10000u);
  ASSERT_EQ(code.size(), kFlashSize - 0x10000u);
  // The store unit comes first because the NV-data volume has the lowest addresses of the image.
  // Joined in this order the two must give back the flash image with no byte lost or doubled at
  // the cut.
  bytes joined = store;
  joined.insert(joined.end(), code.begin(), code.end());
  EXPECT_EQ(joined, flash);
}

TEST_F(OutsideCheckers, UefiExtractFindsTheModuleAndTheVariableWithoutAWarning) {
  std::vector<std::string> warnings;
  std::vector<ReportRow> rows = uefi_extract(scratch("Flash.fd", flash), &warnings);
  // The whole image has a volume top file, so unlike the volumes read alone it leaves UEFIExtract
  // nothing to note, and a single printed line is a failure.
  for (const std::string &warning : warnings) ADD_FAILURE() << "UEFIExtract (it exits 0 even so): " << warning;
  auto count = [&rows](const std::string &type, const std::string &subtype) {
    return std::count_if(rows.begin(), rows.end(),
                         [&](const ReportRow &row) { return row.type == type && row.subtype == subtype; });
  };
  EXPECT_EQ(count("Volume", "NVRAM"), 1);
  EXPECT_EQ(count("Volume", "FFSv2"), 2);
  auto variable = std::find_if(rows.begin(), rows.end(), [](const ReportRow &row) { return row.type == "VSS entry"; });
  ASSERT_NE(variable, rows.end());
  EXPECT_EQ(variable->subtype, "Auth");
  EXPECT_EQ(variable->name, capsule_sim::guid_text(EFI_CAPSULE_VENDOR_GUID) + " | CapsuleUpdateData");
  // The variable follows the volume header of 0x48 bytes and the store header of 28, which puts it
  // at 0x64.
  EXPECT_EQ(variable->base, 0x48u + 28u);
  EXPECT_EQ(variable->size, 60u + 36u + 8u);
  auto peim_volume = std::find_if(rows.begin(), rows.end(), [](const ReportRow &row) { return row.base == 0x10000; });
  ASSERT_NE(peim_volume, rows.end());
  // The rows before the PEIM volume are cut off, so that the first file row left is the module's.
  // Its base is still counted from the start of the flash image, hence the 0x10000.
  ASSERT_NO_FATAL_FAILURE(expect_report_module(std::vector<ReportRow>(peim_volume, rows.end()), 0x10000, in_flash));
  auto top = std::find_if(rows.begin(), rows.end(),
                          [](const ReportRow &row) { return row.name.ends_with("| Volume Top File"); });
  ASSERT_NE(top, rows.end());
  EXPECT_EQ(top->base + top->size, kFlashSize);

  // The bare file, in a volume of its own: a volume without a top file is what UEFIExtract
  // notes, and no fault of a PEIM volume.
  warnings.clear();
  rows = uefi_extract(scratch("CapsuleHandoffPei.ffs.fv", ffs_in_volume(ffs)), &warnings);
  // The line is matched whole and not by a part of it, so a second kind of warning would fail. No
  // warning at all passes too.
  for (const std::string &warning : warnings) {
    EXPECT_EQ(warning, "parse: not a single Volume Top File is found, the image may be corrupted");
  }
  ASSERT_NO_FATAL_FAILURE(expect_report_module(rows, 0, alone));
}

// The module's file with a large file's header, in a volume of the third file system: both
// checkers read it as our readers do, a 32-byte header and its sections after it.
TEST_F(OutsideCheckers, BothReadALargeFileHeaderAsOurReadersDo) {
  // The writer uses the third file system because the extended header belongs to it: a file with
  // it has a 32-byte header, with a 64-bit size after the usual 24 bytes. The sections are the
  // same as in the bare file, so the file grows by exactly 8.
  flash::volume_writer writer(EFI_FIRMWARE_FILE_SYSTEM3_GUID, 0x1000, 0x1000);
  writer.add(as_large_file(ffs));
  ModuleInVolume large;
  ASSERT_NO_FATAL_FAILURE(find_module(writer.finish(), 0, &large));
  EXPECT_EQ(large.file.HeaderSize, 32u);
  EXPECT_EQ(large.file.Bytes.Size, ffs.size() + 8);
  EXPECT_EQ(large.sections.size(), alone.sections.size());
  // Written from large.image, since that is where find_module keeps the volume the writer
  // finished.
  std::string path = scratch("large-file.fv", large.image);

  std::vector<std::string> warnings;
  std::vector<ReportRow> rows = uefi_extract(path, &warnings);
  for (const std::string &warning : warnings) {
    EXPECT_EQ(warning, "parse: not a single Volume Top File is found, the image may be corrupted");
  }
  auto volume = std::find_if(rows.begin(), rows.end(), [](const ReportRow &row) { return row.type == "Volume"; });
  ASSERT_NE(volume, rows.end());
  EXPECT_EQ(volume->subtype, "FFSv3");
  ASSERT_NO_FATAL_FAILURE(expect_report_module(rows, 0, large));

  XmlNode tree = fwupd(path, "efi-volume");
  std::vector<const XmlNode *> file_systems = tree.firmware("FuEfiFilesystem");
  ASSERT_EQ(file_systems.size(), 1u);
  std::vector<const XmlNode *> files = file_systems[0]->firmware("FuEfiFile");
  ASSERT_EQ(files.size(), 1u);
  expect_fwupd_module(*files[0], large);
}

// A chip's image with bytes before its first volume, a stray _FVH among them, and the PEIM
// volume 4 bytes off its 8-byte boundary: UEFIExtract finds the module and
// warns of the unaligned volume, as our listing names it (fwupd skips such a volume in
// silence, and is no oracle there).
TEST_F(OutsideCheckers, UefiExtractFindsTheModuleInAnUnalignedVolumePastAStraySignature) {
  bytes image(0x1000, 0x5A);
  // A volume's signature is 0x28 bytes into its header, so this one claims a volume at 0x800. The
  // bytes around it are 0x5A and no header, and the readers must go on past it.
  std::memcpy(&image[0x828], "_FVH", 4);
  // Four more bytes put the real volume at 0x1004, which is 4 past a multiple of 8.
  image.insert(image.end(), 4, 0xFF);
  bytes volume = ffs_in_volume(ffs);
  image.insert(image.end(), volume.begin(), volume.end());
  image.resize(0x3000, 0xFF);
  std::string path = scratch("unaligned.bin", image);

  // Our own listing is checked first: one volume and three notes, in this order. The stray
  // signature must not count as a volume.
  capsule_sim::FlashContents contents = capsule_sim::read_flash_contents(image);
  ASSERT_EQ(contents.volumes.size(), 1u);
  EXPECT_EQ(contents.volumes[0].offset, 0x1004u);
  std::vector<capsule_sim::FlashNoteKind> kinds;
  for (const capsule_sim::FlashNote &note : contents.notes) kinds.push_back(note.kind);
  EXPECT_EQ(kinds, (std::vector<capsule_sim::FlashNoteKind>{capsule_sim::FlashNoteKind::Skipped,
                                                             capsule_sim::FlashNoteKind::NotAVolume,
                                                             capsule_sim::FlashNoteKind::Unaligned}));

  std::vector<std::string> warnings;
  std::vector<ReportRow> rows = uefi_extract(path, &warnings);
  bool unaligned = false;
  // The warning is searched in lower case for one word, so the check does not hang on the rest of
  // UEFIExtract's sentence.
  for (const std::string &warning : warnings) unaligned = unaligned || lower(warning).find("unaligned") != std::string::npos;
  EXPECT_TRUE(unaligned) << "UEFIExtract warns of the unaligned volume";
  auto peim_volume = std::find_if(rows.begin(), rows.end(), [](const ReportRow &row) { return row.base == 0x1004; });
  ASSERT_NE(peim_volume, rows.end());
  EXPECT_EQ(peim_volume->type, "Volume");
  ModuleInVolume found;
  // Our reader is given the offset directly, so it does not have to search. The module's file is
  // then expected at 0x1004 + 0x48 = 0x104C in the report as well.
  ASSERT_NO_FATAL_FAILURE(find_module(image, 0x1004, &found));
  ASSERT_NO_FATAL_FAILURE(expect_report_module(std::vector<ReportRow>(peim_volume, rows.end()), 0x1004, found));
}

constexpr EFI_GUID kOtherFile = {0x33333333, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

// Takes three bytes at a time as one 24-bit group and puts out four digits of 6 bits. Missing
// bytes at the end count as zero in the group, and the places they leave become '='.
std::string base64(const bytes &data) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t at = 0; at < data.size(); at += 3) {
    uint32_t group = static_cast<uint32_t>(data[at]) << 16;
    if (at + 1 < data.size()) group |= static_cast<uint32_t>(data[at + 1]) << 8;
    if (at + 2 < data.size()) group |= data[at + 2];
    for (size_t digit = 0; digit < 4; ++digit) {
      // With one byte left, digits 0 and 1 pass the test and the other two become '='; with two
      // left, only the last does. The single byte 0x4D makes the group 0x4D0000, whose first
      // digits are 19 and 16: "TQ==".
      out.push_back(at + digit <= data.size() ? kDigits[(group >> (18 - 6 * digit)) & 0x3F] : '=');
    }
  }
  return out;
}

// A volume fwupdtool builds: a driver, a pad file of pad_data bytes when not zero, a second
// driver, the rest free. Its files carry the checksum attribute, since fwupd's writer sums
// their data whatever the attribute says; one pad byte is not erased, since fwupd's reader
// refuses a right data checksum of zero.
bytes fwupd_volume(const std::string &dir, uint32_t length, uint32_t pad_data) {
  // One file of type driver with a raw section in it, as fwupd's builder wants it described. The
  // two drivers differ in their GUID alone.
  auto driver = [](const char *id) {
    return std::string("    <firmware gtype=\"FuEfiFile\">\n      <id>") + id +
           "</id>\n      <type>0x07</type>\n      <attrib>0x40</attrib>\n"
           "      <firmware gtype=\"FuEfiSection\">\n        <type>0x19</type>\n"
           "        <data>aGVsbG8gd29ybGQh</data>\n      </firmware>\n    </firmware>\n";
  };
  std::string xml = "<firmware gtype=\"FuEfiVolume\">\n  <id>8c8ce578-8a3d-4f1c-9935-896185c32dd3</id>\n  <size>" +
                    flash::hex(length) + "</size>\n  <firmware gtype=\"FuEfiFilesystem\">\n" +
                    driver("11111111-2222-3333-4444-555555555555");
  if (pad_data != 0) {
    bytes pad(pad_data, 0xFF);
    // A run of 0x1000 bytes of 0xFF sums to zero modulo 256, which would make the data checksum
    // zero. One 0xFE among them brings the sum to 0xFF and the checksum to 1.
    pad[0] = 0xFE;
    xml += "    <firmware gtype=\"FuEfiFile\">\n      <id>ffffffff-ffff-ffff-ffff-ffffffffffff</id>\n"
           "      <type>0xf0</type>\n      <attrib>0x40</attrib>\n      <data>" +
           base64(pad) + "</data>\n    </firmware>\n";
  }
  xml += driver("22222222-2222-3333-4444-555555555555") + "  </firmware>\n</firmware>\n";
  std::string builder = dir + "/fwupd-" + std::to_string(pad_data) + ".xml";
  std::string out = dir + "/fwupd-" + std::to_string(pad_data) + ".fv";
  // The stream is a temporary, closed at the end of this statement. The description is therefore
  // complete on disk before fwupdtool opens it.
  std::ofstream(builder) << xml;
  // With an old result out of the way, the file's existence after the run shows that this run
  // wrote it. If it did not, the empty result stops the caller at its ASSERT_FALSE.
  std::filesystem::remove(out);
  capsule_test::ProcessResult run = capsule_test::run_process({FWUPDTOOL, "firmware-build", builder, out});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  return std::filesystem::exists(out) ? read_bytes(out) : bytes{};
}

// The module's file put into volumes someone else built, where it lies at `base`: the input
// left as it was, the rest of the volume kept byte for byte, both checkers reading the new
// volume clean, and the module dispatched from it in place.
TEST_F(OutsideCheckers, TheModuleInsertedIntoAnotherVolumeReadsCleanAndIsDispatched) {
  flash::volume_writer polarity_0(EFI_FIRMWARE_FILE_SYSTEM2_GUID, 0x4000, 0x1000,
                                  flash::default_volume_attributes & ~EFI_FVB2_ERASE_POLARITY);
  polarity_0.add(flash::ffs_file({kOtherFile, EFI_FV_FILETYPE_RAW, 0,
                                  bytes(0x30, 0x11)},
                                 false));
  struct Case {
    const char *name;
    bytes volume;
    uint64_t base;
    bool into_pad;
    bool checked = true;  // by the outside checkers
  };
  const Case cases[] = {
      {"fwupd, into its pad file", fwupd_volume(kScratch, 0x4000, 0x1000), 0xFFF80000, true},
      {"fwupd, into its free space", fwupd_volume(kScratch, 0x4000, 0), 0xFFFFC000, false},
      {"ours, the top volume's pad before the top file", slice(flash, 0x20000, 0x10000), 0xFFFF0000, true},
      {"ours, erase polarity 0", polarity_0.finish(), 0xFFF00000, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.volume.empty());
    std::string into = scratch("into.fv", c.volume);
    std::string out = std::string(kScratch) + "/inserted.fv";
    std::filesystem::remove(out);
    capsule_test::ProcessResult run = capsule_test::run_process(
        {CAPSULE_FLASH_FILES, CAPSULE_HANDOFF_IMAGE, "--into", into, "--volume", out, "--volume-base", flash::hex(c.base)});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(read_bytes(into), c.volume) << "the input is never changed";
    bytes inserted = read_bytes(out);
    ASSERT_EQ(inserted.size(), c.volume.size());

    capsule_sim::FlashContents before = capsule_sim::read_flash_contents(c.volume);
    capsule_sim::FlashContents after = capsule_sim::read_flash_contents(inserted);
    const capsule_sim::VolumeInfo &volume = after.volumes.at(0);
    EXPECT_EQ(slice(inserted, 0, volume.header_length), slice(c.volume, 0, volume.header_length))
        << "size, attributes, erase polarity and alignment kept";
    const capsule_sim::FileInfo *module = nullptr;
    for (const capsule_sim::FileInfo &file : volume.files) {
      if (capsule_sim::guids_equal(file.name, gCapsuleHandoffPeiFileGuid)) module = &file;
    }
    ASSERT_NE(module, nullptr);
    EXPECT_TRUE(module->live);
    for (const capsule_sim::FileInfo &file : before.volumes[0].files) {
      if (file.type == EFI_FV_FILETYPE_FFS_PAD && c.into_pad) continue;
      EXPECT_EQ(slice(inserted, file.offset, file.size), slice(c.volume, file.offset, file.size))
          << "the file at " << flash::hex(file.offset) << " kept";
    }
    const capsule_sim::SectionInfo *te = module->section(EFI_SECTION_TE);
    ASSERT_NE(te, nullptr);
    EXPECT_TRUE(te->image->sections_in_place);
    EXPECT_EQ(te->image->image_base, TeImageBaseFor(c.base + te->image->offset, te->image->stripped_size))
        << "rebased for where it lies";
    size_t pads_after = std::count_if(volume.files.begin(), volume.files.end(),
                                      [](const capsule_sim::FileInfo &f) { return f.type == EFI_FV_FILETYPE_FFS_PAD; });
    size_t pads_before = std::count_if(before.volumes[0].files.begin(), before.volumes[0].files.end(),
                                       [](const capsule_sim::FileInfo &f) { return f.type == EFI_FV_FILETYPE_FFS_PAD; });
    EXPECT_EQ(pads_after, pads_before) << "a pad file taken leaves a smaller one";
    EXPECT_EQ(volume.files.size(), before.volumes[0].files.size() + 1);

    // Neither checker reads the free space of a volume of erase polarity 0 (zeros): each takes
    // it for a file of size 0, in the volume given as much as in the one written.
    if (c.checked) {
      std::vector<std::string> warnings;
      std::vector<ReportRow> rows = uefi_extract(out, &warnings);
      for (const std::string &warning : warnings) {
        EXPECT_EQ(warning, "parse: not a single Volume Top File is found, the image may be corrupted");
      }
      ModuleInVolume found;
      ASSERT_NO_FATAL_FAILURE(find_module(inserted, 0, &found));
      auto file_row = std::find_if(rows.begin(), rows.end(), [](const ReportRow &row) {
        return row.name == capsule_sim::guid_text(gCapsuleHandoffPeiFileGuid) + " | CapsuleHandoffPei";
      });
      ASSERT_NE(file_row, rows.end());
      ASSERT_NO_FATAL_FAILURE(expect_report_module(std::vector<ReportRow>(file_row, rows.end()), 0, found));
      XmlNode tree = fwupd(out, "efi-volume");
      std::vector<const XmlNode *> file_systems = tree.firmware("FuEfiFilesystem");
      ASSERT_EQ(file_systems.size(), 1u);
      std::vector<const XmlNode *> files = file_systems[0]->firmware("FuEfiFile");
      EXPECT_EQ(files.size(), volume.files.size()) << "fwupd reads every file";
    }

    capsule_test::ProcessResult listed =
        capsule_test::run_process({CAPSULE_HANDOFF_SIM, "--inspect", out, "--flash-base", flash::hex(c.base)});
    EXPECT_EQ(listed.exit_status, 0) << listed.err;
    EXPECT_NE(listed.out.find("runs in place where it lies"), std::string::npos) << listed.out;
    // The image's own bytes run: in place, unless the volume reaches the last 8 KiB below 4 GiB,
    // which the 32-bit process cannot map: refused in place for that, and run relocated.
    std::vector<std::string> command = {CAPSULE_HANDOFF_SIM, "--flash", out, "--flash-base", flash::hex(c.base)};
    bool at_the_top = c.base + c.volume.size() > 0xFFFFE000u;
    capsule_test::ProcessResult dispatched = capsule_test::run_process(command);
    if (at_the_top) {
      EXPECT_EQ(dispatched.exit_status, 2) << dispatched.out;
      EXPECT_NE(dispatched.err.find("reaches into the last 8 KiB below 4 GiB (0xFFFFE000-0xFFFFFFFF), which a 32-bit "
                                    "process cannot map"),
                std::string::npos)
          << dispatched.err;
      EXPECT_EQ(dispatched.out, "") << "no result for code that did not run";
      command.push_back("--shadow");
      dispatched = capsule_test::run_process(command);
    }
    EXPECT_EQ(dispatched.exit_status, 0) << dispatched.err;
    EXPECT_NE(dispatched.out.find(at_the_top ? "ran in pass 1, relocated into RAM" : "ran in pass 1, in place"),
              std::string::npos)
        << dispatched.out;
  }
}

// The module's PE32 with the first two bytes of its entry point replaced by ud2.
bytes with_entry_ud2(bytes pe32) {
  auto u16 = [&](size_t at) { return static_cast<uint32_t>(pe32.at(at) | pe32.at(at + 1) << 8); };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  size_t pe = u32(0x3C);
  uint32_t entry = u32(pe + 24 + 16);
  size_t sections = pe + 24 + u16(pe + 20);
  for (uint32_t i = 0; i < u16(pe + 6); ++i) {
    size_t section = sections + 40 * i;
    uint32_t address = u32(section + 12);
    if (entry >= address && entry - address < u32(section + 16)) {
      size_t at = u32(section + 20) + (entry - address);
      pe32.at(at) = 0x0F;
      pe32.at(at + 1) = 0x0B;
      return pe32;
    }
  }
  ADD_FAILURE() << "the entry point lies in no section";
  return pe32;
}

// A user's own volume, built by fwupd from its XML, with the module inserted: the default
// build's --flash runs the image's own bytes (the 32-bit simulator, handed the run), so a
// damaged entry faults where it lies and a TE image based for another place is refused in
// place and runs shadowed; only --by-guid calls the module built in, and its first line says so.
TEST_F(OutsideCheckers, AUsersVolumeRunsItsOwnBytes) {
  constexpr uint32_t kBase = 0xFFF80000;
  std::string user = scratch("user.fv", fwupd_volume(kScratch, 0x4000, 0x1000));
  auto insert = [&](const std::string &pe32, const std::string &name) {
    std::string out = std::string(kScratch) + "/" + name;
    std::filesystem::remove(out);
    capsule_test::ProcessResult run = capsule_test::run_process(
        {CAPSULE_FLASH_FILES, pe32, "--into", user, "--volume", out, "--volume-base", flash::hex(kBase)});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    return out;
  };
  std::string good = insert(CAPSULE_HANDOFF_IMAGE, "user-with-module.fv");
  std::string broken = insert(scratch("ud2.efi", with_entry_ud2(read_bytes(CAPSULE_HANDOFF_IMAGE))), "user-ud2.fv");

  capsule_test::ProcessResult ran =
      capsule_test::run_process({CAPSULE_HANDOFF_SIM, "--flash", good, "--flash-base", flash::hex(kBase)});
  EXPECT_EQ(ran.exit_status, 0) << ran.err;
  EXPECT_NE(ran.out.find("runs in place where it lies"), std::string::npos) << ran.out;
  std::smatch entry;
  ASSERT_TRUE(std::regex_search(ran.out, entry, std::regex("ran in pass 1, in place from read-only flash: TE image at "
                                                           "0x[0-9A-F]{8}, entry (0x[0-9A-F]{8})")))
      << ran.out;
  EXPECT_NE(ran.out.find("Result: EFI_SUCCESS"), std::string::npos) << ran.out;

  capsule_test::ProcessResult faulted =
      capsule_test::run_process({CAPSULE_HANDOFF_SIM, "--flash", broken, "--flash-base", flash::hex(kBase)});
  EXPECT_EQ(faulted.exit_status, 1) << faulted.err;
  EXPECT_EQ(faulted.err, "");
  EXPECT_NE(faulted.out.find("Result: stopped by SIGILL (Illegal instruction), the processor's #UD (invalid opcode) at " + entry[1].str() + " (PEIM " +
                             capsule_sim::guid_text(gCapsuleHandoffPeiFileGuid) + ", .text+"),
            std::string::npos)
      << faulted.out;
  EXPECT_EQ(faulted.out.find("EFI_SUCCESS"), std::string::npos) << "no success of code that did not run";

  capsule_test::ProcessResult by_guid = capsule_test::run_process(
      {CAPSULE_HANDOFF_SIM, "--flash", broken, "--flash-base", flash::hex(kBase), "--by-guid"});
  EXPECT_EQ(by_guid.exit_status, 0) << by_guid.err;
  EXPECT_EQ(by_guid.out.substr(0, by_guid.out.find('\n')),
            "Capsule hand-off run: the default scenario, its \"CapsuleUpdateData\" its own (the flash image's store "
            "holds none), dispatched from " + broken + " by its file GUID to the module built in (--by-guid), not the image's code");

  // Laid out for 0xFFF80000, given 0xFFF00000: the verdict names the base it would need.
  std::vector<std::string> moved = {CAPSULE_HANDOFF_SIM, "--flash", good, "--flash-base", "0xFFF00000", "--json"};
  capsule_test::ProcessResult refused = capsule_test::run_process(moved);
  EXPECT_EQ(refused.exit_status, 1) << refused.err;
  std::string outcome = "\"outcome\": \"not_rebased\"";
  EXPECT_NE(refused.out.find(outcome), std::string::npos) << refused.out;
  EXPECT_NE(refused.out.find("\"in_place\": \"not_rebased\""), std::string::npos) << refused.out;
  EXPECT_NE(refused.out.find("\"calls\": []"), std::string::npos) << "nothing ran: " << refused.out;
  moved.back() = "--shadow";
  capsule_test::ProcessResult shadowed = capsule_test::run_process(moved);
  EXPECT_EQ(shadowed.exit_status, 0) << shadowed.err;
  EXPECT_NE(shadowed.out.find("cannot run in place where it lies, which needs ImageBase"), std::string::npos)
      << shadowed.out;
  EXPECT_NE(shadowed.out.find("ran in pass 1, relocated into RAM"), std::string::npos) << shadowed.out;
  EXPECT_NE(shadowed.out.find("Result: EFI_SUCCESS"), std::string::npos) << shadowed.out;
}

// A user's flash booted on the emulated PC (--qemu --flash) gives the module's verdict of the
// 32-bit process's dispatch of the same file, the mode named on both: a volume fwupd's builder
// wrote and a whole flash image lower down, at their own addresses beside the test firmware's
// store and boot block, in place; a top volume, with its own reset vector, and a chip's image,
// whose BIOS region ends at 4 GiB, laid below them with the PEIMs relocated into RAM, as the
// 32-bit process's --shadow runs them at the same RAM addresses.
TEST_F(OutsideCheckers, AUsersFlashBootsOnTheEmulatedPcAsItRunsOnTheHost) {
  constexpr uint32_t kBase = 0xFFF80000;
  std::string user = scratch("user-for-qemu.fv", fwupd_volume(kScratch, 0x4000, 0x1000));
  std::string volume = std::string(kScratch) + "/user-for-qemu-with-module.fv";
  std::filesystem::remove(volume);
  ASSERT_EQ(capsule_test::run_process({CAPSULE_FLASH_FILES, CAPSULE_HANDOFF_IMAGE, "--into", user, "--volume", volume,
                                       "--volume-base", flash::hex(kBase)})
                .exit_status,
            0);
  // A whole flash image of the user's, lower down, whose own store names a list elsewhere.
  std::string image = std::string(kScratch) + "/user-image-for-qemu.fd";
  ASSERT_EQ(capsule_test::run_process({CAPSULE_FLASH_FILES, CAPSULE_HANDOFF_IMAGE, "--flash", image, "--flash-base",
                                       "0xFFE00000", "--update-data", "0x00200000"})
                .exit_status,
            0);
  std::string top = scratch("top-for-qemu.fv", slice(flash, 0x20000, 0x10000));
  std::string top_with_module = std::string(kScratch) + "/top-for-qemu-with-module.fv";
  std::filesystem::remove(top_with_module);
  ASSERT_EQ(capsule_test::run_process({CAPSULE_FLASH_FILES, CAPSULE_HANDOFF_IMAGE, "--into", top, "--volume",
                                       top_with_module})
                .exit_status,
            0);
  std::string chip = scratch("chip-for-qemu.bin", flash::build_chip_image(read_bytes(top_with_module), {}).image);
  // A top volume with a PEIM besides the module, first in the volume and with no dependency
  // section, so that it runs before the module: the module's own image under another name,
  // which takes up the capsule too, so that each run's pages, copies and HOBs tell them apart.
  bytes te = read_bytes(CAPSULE_HANDOFF_TE_IMAGE);
  flash::volume_writer two(EFI_FIRMWARE_FILE_SYSTEM2_GUID, 0x10000);
  two.add(flash::ffs_file({kOtherFile, EFI_FV_FILETYPE_PEIM, 0, flash::section(EFI_SECTION_TE, te)}));
  two.add(flash::module_ffs(te));
  std::string two_peims = scratch("two-peims-for-qemu.fv", two.finish());
  struct Case {
    std::string file;
    std::vector<std::string> where;  // --flash-base, or nothing for a flash that ends at 4 GiB
    const char *execution;
    const char *walk_start;
    const char *laid;  // the dispatch's first line on the emulated PC
  };
  const Case cases[] = {
      {volume, {"--flash-base", flash::hex(kBase)}, "in_place", "0x00010000", "beside the test firmware's store"},
      {image, {"--flash-base", "0xFFE00000"}, "in_place", "0x00200000", "beside the test firmware's store"},
      {top_with_module, {}, "relocated", "0x00010000", " laid below the test firmware's store and boot block"},
      {chip, {}, "relocated", "0x00010000", "'s BIOS region laid below the test firmware's store and boot block"},
      {two_peims, {}, "relocated", nullptr, " laid below the test firmware's store and boot block"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> host = {CAPSULE_HANDOFF_SIM, "--flash", c.file, "--json"};
    host.insert(host.end(), c.where.begin(), c.where.end());
    std::vector<std::string> machine = host;
    machine.push_back("--qemu");
    if (std::string(c.execution) == "relocated") host.push_back("--shadow");
    capsule_test::ProcessResult on_host = capsule_test::run_process(host);
    capsule_test::ProcessResult on_machine = capsule_test::run_process(machine);
    ASSERT_EQ(on_host.exit_status, 0) << on_host.err;
    ASSERT_EQ(on_machine.exit_status, 0) << on_machine.err;
    nlohmann::json a = nlohmann::json::parse(on_host.out);
    nlohmann::json b = nlohmann::json::parse(on_machine.out);
    for (const char *field : {"status", "boot_mode_at_entry", "boot_mode", "calls", "allocations", "copies",
                              "hobs_created", "handed_off", "walk"}) {
      EXPECT_EQ(a[field], b[field]) << field;
    }
    EXPECT_EQ(a["status_name"], "EFI_SUCCESS");
    // The module after the other PEIM finds the capsule HOB it left and walks no list.
    EXPECT_EQ(a["walk"]["start"], c.walk_start ? nlohmann::json(c.walk_start) : nlohmann::json())
        << "the store that served the variable";
    EXPECT_EQ(a["dispatch"]["order"], b["dispatch"]["order"]);
    EXPECT_EQ(a["dispatch"]["passes"], b["dispatch"]["passes"]);
    ASSERT_EQ(a["dispatch"]["peims"].size(), b["dispatch"]["peims"].size());
    for (size_t peim = 0; peim < a["dispatch"]["peims"].size(); ++peim) {
      SCOPED_TRACE(peim);
      const nlohmann::json &ours = a["dispatch"]["peims"][peim];
      const nlohmann::json &theirs = b["dispatch"]["peims"][peim];
      EXPECT_EQ(ours["outcome"], "ran");
      // Relocated, each copy lies where the host's shadowing puts it, the same on both; and each
      // PEIM's run is its own.
      for (const char *field : {"name", "outcome", "pass", "entry", "image_address", "image_base", "calls", "status"}) {
        EXPECT_EQ(ours[field], theirs[field]) << field;
      }
      // Where the emulated PC laid it: at its own addresses, each PEIM runs in place there;
      // below the test firmware's part, not where it was built to run.
      if (std::string(theirs["name"]) == capsule_sim::guid_text(gCapsuleHandoffPeiFileGuid)) {
        EXPECT_EQ(theirs["in_place"], std::string(c.execution) == "in_place" ? "runs" : "not_rebased");
      }
    }
    EXPECT_EQ(a["dispatch"]["execution"], c.execution);
    EXPECT_EQ(b["dispatch"]["execution"], c.execution);
    if (c.where.empty()) {
      capsule_test::ProcessResult text = capsule_test::run_process({CAPSULE_HANDOFF_SIM, "--qemu", "--flash", c.file});
      EXPECT_NE(text.out.find(std::string("Dispatch from flash image ") + c.file + c.laid), std::string::npos)
          << text.out;
      EXPECT_NE(text.out.find("ran in pass 1, relocated into RAM: TE image copied to 0x0FB00148"), std::string::npos)
          << text.out;
    }
  }
  // A flash image ending at 4 GiB whose store names memory the built-in list cannot take: the
  // relocated module faults at the same address on both, and the emulated PC names the
  // instruction in the module's copy in RAM.
  std::string faulting = std::string(kScratch) + "/store-names-0x00100000-for-qemu.fd";
  ASSERT_EQ(capsule_test::run_process({CAPSULE_FLASH_FILES, CAPSULE_HANDOFF_IMAGE, "--flash", faulting,
                                       "--update-data", "0x00100000"})
                .exit_status,
            0);
  capsule_test::ProcessResult host = capsule_test::run_process({CAPSULE_HANDOFF_SIM, "--flash", faulting, "--shadow"});
  capsule_test::ProcessResult machine = capsule_test::run_process({CAPSULE_HANDOFF_SIM, "--qemu", "--flash", faulting});
  EXPECT_EQ(host.exit_status, 1) << host.err;
  EXPECT_EQ(machine.exit_status, 1) << machine.err;
  std::smatch fault;
  ASSERT_TRUE(std::regex_search(host.out, fault, std::regex("Result: the run faulted at (0x[0-9A-F]{8})"))) << host.out;
  EXPECT_TRUE(std::regex_search(machine.out, std::regex("Result: the run faulted at " + fault[1].str() +
                                                        R"( \(guarded memory\), by the instruction at 0x0FB0[0-9A-F]{4} )"
                                                        R"(\(the module's copy in RAM, \.text\+0x[0-9A-F]+\))")))
      << machine.out;
}

// What the emulated PC cannot map is refused in one line before QEMU starts, exit 2: a flash
// from whose 64 KiB boundary to 4 GiB is more than QEMU's pflash holds, at its own addresses or
// laid below the test firmware's part.
TEST_F(OutsideCheckers, AFlashTheEmulatedPcCannotMapIsRefusedInOneLine) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  std::string low = scratch("low-for-qemu.fv", slice(flash, 0x10000, 0x10000));
  // A chip of 16 MiB whose BIOS region, 8 MiB, ends with the project's module and top volumes.
  bytes bios(0x800000 - 0x20000, 0xFF);
  bytes top = slice(flash, 0x10000, 0x20000);
  bios.insert(bios.end(), top.begin(), top.end());
  std::string chip = scratch("big-chip-for-qemu.bin", flash::build_chip_image(bios, {0x1000000, false, 0, true}).image);
  const Case cases[] = {
      {{"--flash", low, "--flash-base", "0xFF700000"},
       low + ": cannot be run on the emulated PC: its flash of 0x10000 bytes at 0xFF700000 makes the emulated PC's "
             "flash 0x900000 bytes (from 0xFF700000 to 4 GiB), more than the 0x800000 bytes QEMU maps as pflash"},
      {{"--flash", chip},
       chip + ": cannot be run on the emulated PC: its flash of 0x800000 bytes at 0xFF800000, laid below the test "
              "firmware's store and boot block at 0xFF7D0000, makes the emulated PC's flash 0x830000 bytes (from "
              "0xFF7D0000 to 4 GiB), more than the 0x800000 bytes QEMU maps as pflash"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {CAPSULE_HANDOFF_SIM, "--qemu"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    capsule_test::ProcessResult refused = capsule_test::run_process(args);
    EXPECT_EQ(refused.exit_status, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "capsule-handoff-sim: " + c.line + "\n");
  }
}


// --store with --qemu --flash: the writable unit (the user's flash from its base up to the test
// firmware's store's end) is read from the file when it exists and written back after the run,
// so what the boot finds is the file's: the flash image's unit, the unit as it was left, or an
// erased one, in which the boot finds no PEIM at all.
TEST_F(OutsideCheckers, AUsersFlashRunsOnTheStoreFileItWasGiven) {
  std::string image = std::string(kScratch) + "/user-image-for-store.fd";
  ASSERT_EQ(capsule_test::run_process({CAPSULE_FLASH_FILES, CAPSULE_HANDOFF_IMAGE, "--flash", image, "--flash-base",
                                       "0xFFE00000", "--update-data", "0x00200000"})
                .exit_status,
            0);
  std::string store = std::string(kScratch) + "/user-image-store.fd";
  std::filesystem::remove(store);
  constexpr size_t kUnit = 0xFFFE0000u - 0xFFE00000u;
  std::vector<uint8_t> first;
  struct Case {
    const char *what;
    std::optional<std::vector<uint8_t>> before;  // the file's bytes, or no file
    int exit_status;
    const char *problem;  // in the one line of a run refused
  } cases[] = {
      {"no file yet: the flash image's unit", std::nullopt, 0, nullptr},
      {"the unit as the run left it", std::nullopt, 0, nullptr},
      {"an erased unit", std::vector<uint8_t>(kUnit, 0xFF), 2, "no firmware volume of the flash holds the PEIM's file"},
      {"a file of another size", std::vector<uint8_t>(0x10000, 0xFF), 2,
       "65536 bytes, not the 1966080 bytes of the emulated PC's writable unit"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.before) {
      std::ofstream(store, std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char *>(c.before->data()), static_cast<std::streamsize>(c.before->size()));
    }
    capsule_test::ProcessResult run = capsule_test::run_process(
        {CAPSULE_HANDOFF_SIM, "--qemu", "--flash", image, "--flash-base", "0xFFE00000", "--store", store, "--json"});
    ASSERT_EQ(run.exit_status, c.exit_status) << run.err;
    std::ifstream in(store, std::ios::binary);
    std::vector<uint8_t> after{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (c.exit_status == 2) {
      EXPECT_EQ(run.out, "") << "no result for a run that did not happen";
      EXPECT_NE(run.err.find(c.problem), std::string::npos) << run.err;
      EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
      EXPECT_EQ(after, *c.before) << "the file is left as it was";
      continue;
    }
    EXPECT_EQ(nlohmann::json::parse(run.out)["walk"]["start"], "0x00200000") << "the user's store served the variable";
    ASSERT_EQ(after.size(), kUnit);
    if (first.empty()) first = after;
    if (!c.before) {
      EXPECT_EQ(after, first) << "a boot that runs no writer leaves the unit as it found it";
    }
  }
}
// The built-in boot from a flash image takes "CapsuleUpdateData" from the image's own store:
// the list is laid where the value names and walked there, or, where it cannot lie, the first
// line says so and the module walks what the value names.
TEST_F(OutsideCheckers, TheFlashImagesStoreServesTheUpdateVariable) {
  struct Case {
    const char *value;
    const char *source;
    const char *walk;
    int exit_status;
    const char *result;
  };
  const Case cases[] = {
      {"0x00200000", "its \"CapsuleUpdateData\" from the flash image's store (0x00200000), the built-in list laid there",
       "Descriptor list at 0x00200000", 0, "Result: EFI_SUCCESS"},
      {"0x00100000",
       "its \"CapsuleUpdateData\" from the flash image's store (0x00100000), which names memory the built-in list "
       "cannot take (the list would cover the capsule at 0x00100000); the list stays at 0x00010000",
       "Descriptor list at 0x00100000", 1, "Result: the run faulted at"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    std::string path = std::string(kScratch) + "/store-names-" + c.value + ".fd";
    capsule_test::ProcessResult wrote = capsule_test::run_process(
        {CAPSULE_FLASH_FILES, CAPSULE_HANDOFF_IMAGE, "--flash", path, "--update-data", c.value});
    ASSERT_EQ(wrote.exit_status, 0) << wrote.err;
    capsule_test::ProcessResult run = capsule_test::run_process({CAPSULE_HANDOFF_SIM, "--flash", path});
    EXPECT_EQ(run.exit_status, c.exit_status) << run.err;
    EXPECT_EQ(run.out.substr(0, run.out.find('\n')),
              "Capsule hand-off run: the default scenario, " + std::string(c.source) + ", dispatched from " + path);
    EXPECT_NE(run.out.find(c.walk), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(c.result), std::string::npos) << run.out;
  }
}

// What cannot be inserted into: one line each, exit 2, and no volume written.
TEST_F(OutsideCheckers, AnInsertThatCannotBeDoneIsRefusedInOneLine) {
  std::string good = scratch("insert-good.fv", slice(flash, 0x20000, 0x10000));
  // Leaves 0x1000 - 0x48 - 24 - 0xC00 = 0x3A0 bytes free, the number the expected message below
  // names.
  flash::volume_writer full(EFI_FIRMWARE_FILE_SYSTEM2_GUID, 0x1000, 0x1000);
  full.add(flash::ffs_file({kOtherFile, EFI_FV_FILETYPE_RAW, 0,
                            bytes(0xC00, 0x11)}));
  // A pad file the module's file would leave 16 bytes of, too few for a pad file's header,
  // and no free space: refused, not written over.
  bytes te = read_bytes(CAPSULE_HANDOFF_TE_IMAGE);
  // The module's file is measured for the place it would take, the first file of a 4 KiB volume
  // ending at 4 GiB. Its size can depend on the address, because the raw section before the TE
  // image is there for alignment.
  size_t module_size = flash::module_ffs_placed_at(te, 0xFFFFF000 + 0x48).file.size();
  // Rounded up to 8, where the next file would start, and 16 more. A module file of 1001 bytes
  // would need 1008 and make a pad file of 1024, and the 16 left over are less than a file
  // header's 24.
  uint32_t pad_size = static_cast<uint32_t>((module_size + 7) / 8 * 8 + 16);
  flash::volume_writer tight(EFI_FIRMWARE_FILE_SYSTEM2_GUID, 0x1000, 0x1000);
  tight.add(flash::pad_file(pad_size));
  // Fills the volume to its last byte, counting this file's own 24-byte header, so that the pad
  // file is the only room there is.
  tight.add(flash::ffs_file({kOtherFile, EFI_FV_FILETYPE_RAW, 0, bytes(0x1000 - 0x48 - pad_size - 24, 0x11)}));
  bytes damaged = slice(flash, 0x20000, 0x10000);
  // The first file's header is at 0x48 and its size at offset 20 in it. The flipped bit puts the
  // header's sum off by 8. The expected message names that value and the checksum's offset, 0x48 +
  // 16 = 0x58.
  damaged[0x48 + 20] ^= 0x08;  // the pad file's size, under its header checksum
  std::string out = std::string(kScratch) + "/refused.fv";
  std::string holds_module = std::string(kScratch) + "/holds-module.fv";
  std::filesystem::remove(holds_module);
  // A good insert makes the input for the case where the module is there already. It is fatal if
  // it fails, since that case would then be refused for another reason.
  ASSERT_EQ(capsule_test::run_process({CAPSULE_FLASH_FILES, CAPSULE_HANDOFF_IMAGE, "--into", good, "--volume",
                                       holds_module})
                .exit_status,
            0);
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string line;
  };
  // The files are written before the table is built because the expected lines contain their
  // paths.
  std::string full_path = scratch("insert-full.fv", full.finish());
  std::string damaged_path = scratch("insert-damaged.fv", damaged);
  std::string bare_file = scratch("insert-bare.ffs", ffs);
  std::string tight_path = scratch("insert-tight.fv", tight.finish());
  const Case cases[] = {
      {"no room", {"--into", full_path, "--volume", out},
       full_path + ": no room for the module's file of " + flash::hex(ffs.size()) +
           " bytes (and up to 28 of pad): the largest free space or pad file is 0x3A0 bytes (a pad file must keep a "
           "whole pad file of what is left)"},
      {"a pad file too tight for what it would leave", {"--into", tight_path, "--volume", out},
       tight_path + ": no room for the module's file of " + flash::hex(ffs.size()) +
           " bytes (and up to 28 of pad): the largest free space or pad file is " + flash::hex(pad_size) +
           " bytes (a pad file must keep a whole pad file of what is left)"},
      {"the module there already", {"--into", holds_module, "--volume", out},
       holds_module + ": offset 0x00000048: the volume already holds a file of the module's GUID"},
      {"a damaged volume", {"--into", damaged_path, "--volume", out},
       damaged_path + ": offset 0x00000058: file header checksum does not sum to zero (found 0x8)"},
      {"an FFS file, not a volume", {"--into", bare_file, "--volume", out},
       bare_file + ": offset 0x00000000: not a firmware volume"},
      {"the input as the output", {"--into", good, "--volume", good},
       "--volume: " + good + " is the --into volume itself, which is never changed"},
      {"no output", {"--into", good}, "--into: needs --volume, the file the new volume is written to"},
      {"nothing to write", {}, "nothing to write: give --te, --ffs, --flash, --chip or --into with --volume (see --help)"},
  };
  for (const Case &c : cases) {
    // Cleared before each run, so that the check for its absence at the end of the loop speaks of
    // this run.
    std::filesystem::remove(out);
    std::vector<std::string> args = {CAPSULE_FLASH_FILES, CAPSULE_HANDOFF_IMAGE};
    args.insert(args.end(), c.args.begin(), c.args.end());
    capsule_test::ProcessResult run = capsule_test::run_process(args);
    EXPECT_EQ(run.exit_status, 2) << c.name;
    // Compares the whole of the error output, so a second line or a missing line end fails too.
    EXPECT_EQ(run.err, "capsule-flash-files: " + c.line + "\n") << c.name;
    EXPECT_EQ(run.out, "") << c.name;
    EXPECT_FALSE(std::filesystem::exists(out)) << c.name;
  }
  // In the case where the input is also the output, the check on out says nothing. This one shows
  // that the refused runs, and the good insert before them, left the input as it was.
  EXPECT_EQ(read_bytes(good), slice(flash, 0x20000, 0x10000));
}

// Whole chips' images the writer makes, read by both checkers field by field against our
// reading: FLMAP0, FRBA, NR (0 included, which later chipsets leave reserved), every region
// register read, every region in use with its offset and size, the volumes of the BIOS
// region; and the module dispatched from the BIOS region, placed to end at 4 GiB.
TEST_F(OutsideCheckers, BothReadAWholeChipsImageAsOurReadersDo) {
  struct Case {
    const char *name;
    flash::chip_image_options options;
  };
  const Case cases[] = {
      {"NR 0, a management engine region", {0x100000, false, 0, true}},
      {"NR 5, a management engine region", {0x100000, false, 5, true}},
      {"NR 2: the management engine region not read", {0x100000, false, 2, true}},
      {"NR 4, no management engine region, a 2 MiB chip", {0x200000, false, 4, false}},
  };
  // Sets the flash image into a chip's image with a descriptor, then holds our reading against
  // fwupd's and against UEFIExtract's, and last runs the module from it. Region maps go from index
  // to offset and size, so that the three readings can be compared as whole maps.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    flash::chip_image chip = flash::build_chip_image(flash, c.options);
    std::string path = scratch("chip.bin", chip.image);
    capsule_sim::FlashContents contents = capsule_sim::read_flash_contents(chip.image);
    ASSERT_TRUE(contents.descriptor.has_value());
    const capsule_sim::DescriptorInfo &descriptor = *contents.descriptor;
    EXPECT_EQ(descriptor.region_count, c.options.region_count);
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> ours;  // index: offset, size
    for (const capsule_sim::RegionInfo &region : descriptor.regions) {
      if (region.in_use) ours[region.index] = {region.offset, region.size};
    }
    // The number of region registers our reader is expected to use: five when NR is 0, else NR but
    // no more than five. With NR 2 it reads registers 0 and 1, so the management engine region,
    // number 2, must be absent from our map though the chip has one.
    uint32_t read = c.options.region_count == 0 ? 5u : std::min<uint32_t>(c.options.region_count, 5);
    EXPECT_EQ(ours.count(2), c.options.management_engine && read > 2 ? 1u : 0u);
    ASSERT_EQ(contents.volumes.size(), 3u);
    for (size_t v = 0; v < 3; ++v) EXPECT_EQ(contents.volumes[v].offset, chip.bios_offset + 0x10000 * v);

    XmlNode tree = fwupd(path, "ifd-firmware");
    EXPECT_EQ(number(tree.value("descriptor_map0")), descriptor.flmap0);
    EXPECT_EQ(number(tree.value("flash_region_base_addr")), descriptor.region_section);
    // fwupd reads ten registers where NR is 0.
    EXPECT_EQ(number(tree.value("num_regions")), c.options.region_count == 0 ? 10u : c.options.region_count);
    // Starts at 1, so the descriptor's own register is not compared here. The text of the child's
    // name carries the index: flash_descriptor_reg1 is the BIOS region.
    for (uint32_t index = 1; index < read; ++index) {
      EXPECT_EQ(number(tree.value("flash_descriptor_reg" + std::to_string(index))),
                descriptor.regions[index].register_value)
          << "FLREG" << index;
    }
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> theirs;
    for (const char *type : {"FuIfdImage", "FuIfdBios"}) {
      for (const XmlNode *image : tree.firmware(type)) {
        uint32_t index = static_cast<uint32_t>(number(image->value("idx")));
        // Indexes from 5 up are dropped because fwupd reads ten registers where NR is 0, while our
        // map stops at five.
        if (index < 5) theirs[index] = {number(image->value("addr")), number(image->data()->attributes.at("size"))};
      }
    }
    EXPECT_EQ(theirs, ours) << "fwupd's regions";
    std::vector<const XmlNode *> bios = tree.firmware("FuIfdBios");
    ASSERT_EQ(bios.size(), 1u);
    EXPECT_EQ(bios[0]->firmware("FuEfiVolume").size(), 3u);

    std::vector<std::string> warnings;
    std::vector<ReportRow> rows = uefi_extract(path, &warnings);
    for (const std::string &warning : warnings) {
      // The one line allowed, and only where the chip has a management engine region. In a chip
      // without it the same line is a failure.
      if (c.options.management_engine && warning == "parseMeRegion: ME region is empty") continue;
      ADD_FAILURE() << "UEFIExtract: " << warning;
    }
    const std::map<std::string, uint32_t> kinds = {{"Descriptor", 0}, {"BIOS", 1}, {"ME", 2}};
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> uefi_extract_regions;
    for (const ReportRow &row : rows) {
      // at() throws on a region name that is not among the three, so a region UEFIExtract sees
      // beyond those cannot pass unnoticed.
      if (row.type == "Region") uefi_extract_regions[kinds.at(row.subtype)] = {row.base, row.size};
    }
    // UEFIExtract reads every register whatever NR says: compare the regions NR leaves out
    // against what the writer put there.
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> all = ours;
    // The region ends where the BIOS region begins, which gives its size. For the NR 2 case this
    // adds the region that our map leaves out; in the others it sets the same entry again.
    if (c.options.management_engine) all[2] = {chip.me_offset, chip.bios_offset - chip.me_offset};
    EXPECT_EQ(uefi_extract_regions, all) << "UEFIExtract's regions";
    ModuleInVolume found;
    ASSERT_NO_FATAL_FAILURE(find_module(chip.image, chip.bios_offset + 0x10000, &found));
    // The type is asked for along with the base, so that the rows kept begin with the volume
    // itself. It lies 0x10000 into the BIOS region, as it does in the flash image.
    auto peim_volume = std::find_if(rows.begin(), rows.end(), [&](const ReportRow &row) {
      return row.type == "Volume" && row.base == chip.bios_offset + 0x10000;
    });
    ASSERT_NE(peim_volume, rows.end());
    ASSERT_NO_FATAL_FAILURE(expect_report_module(std::vector<ReportRow>(peim_volume, rows.end()),
                                                 chip.bios_offset + 0x10000, found));

    capsule_test::ProcessResult listed = capsule_test::run_process({CAPSULE_HANDOFF_SIM, "--inspect", path});
    EXPECT_EQ(listed.exit_status, 0) << listed.err;
    // No flash base is passed, and the expected addresses show the image placed to end at 4 GiB.
    // The BIOS region is then at 0xFFFD0000 for the 1 MiB and the 2 MiB chip alike, which is the
    // address the flash image was built for.
    EXPECT_NE(listed.out.find("FLREG1=" + capsule_sim::hex32(chip.region_registers[1]) + ": region 1 (BIOS) at " +
                              capsule_sim::hex32(chip.bios_offset) + ", 0x30000 bytes, at 0xFFFD0000 to 0xFFFFFFFF"),
              std::string::npos)
        << listed.out;
    EXPECT_NE(listed.out.find("runs in place where it lies"), std::string::npos) << "the flash image's own rebase";
    capsule_test::ProcessResult dispatched = capsule_test::run_process({CAPSULE_HANDOFF_SIM, "--flash", path});
    EXPECT_EQ(dispatched.exit_status, 0) << dispatched.err;
    // The module's file is at 0xFFFD0000 + 0x10000 + 0x48 = 0xFFFE0048, the same in the four
    // cases, since the distance to the end of the chip does not change with its size.
    EXPECT_NE(dispatched.out.find("0xFFFE0048  EFI_FV_FILETYPE_PEIM CapsuleHandoffPei"), std::string::npos)
        << dispatched.out;
    EXPECT_NE(dispatched.out.find("ran in pass 1"), std::string::npos) << dispatched.out;
  }
}

}  // namespace
