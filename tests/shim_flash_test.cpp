// The variable shim as `make image` ships it: its TE image within its budget, its PEIM file
// read back through the readers, the flash image with the shim's file ahead of the module's
// (dispatched on a platform with only the newer variable PPI, left undispatched on one with
// only the older, and read clean by UEFIExtract), and capsule-flash-files inserting both into
// another volume.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "flash/firmware_volume_writer.h"
#include "flash/pe_coff_reader.h"
#include "flash/pe_coff_writer.h"
#include "flash/shim_flash_image.h"
#include "module_flash.h"
#include "process.h"
#include "records/capsule_handoff_file.h"
#include "records/dependency.h"
#include "records/ffs.h"
#include "sim/flash_contents.h"
#include "report/names.h"

namespace {

using flash::bytes;
using json = nlohmann::json;
using capsule_test::read_bytes;
using capsule_test::run_process;
using capsule_test::write_bytes;

const std::string kScratch = OUTSIDE_CHECK_DIR;

std::string scratch(const std::string &name, const bytes &data) {
  std::filesystem::create_directories(kScratch);
  std::string path = kScratch + "/" + name;
  write_bytes(path, data);
  return path;
}

std::string scenario(const std::string &name, const std::string &text) {
  std::filesystem::create_directories(kScratch);
  std::string path = kScratch + "/" + name;
  std::ofstream(path) << text;
  return path;
}

const capsule_sim::FileInfo *file_named(const capsule_sim::VolumeInfo &volume, const EFI_GUID &name) {
  for (const capsule_sim::FileInfo &file : volume.files) {
    if (file.live && capsule_sim::guids_equal(file.name, name)) return &file;
  }
  return nullptr;
}

TEST(ShimFiles, TheTeImageAndThePeimFileAsShipped) {
  bytes pe32 = read_bytes(VARIABLE_SHIM_IMAGE);
  bytes te = read_bytes(VARIABLE_SHIM_TE_IMAGE);
  std::cout << "VariableShimPei.te: " << te.size() << " bytes (budget " << VARIABLE_SHIM_TE_BUDGET
            << "); VariableShimPei.ffs: " << read_bytes(VARIABLE_SHIM_FFS_FILE).size() << " bytes\n";
  EXPECT_LE(te.size(), size_t{VARIABLE_SHIM_TE_BUDGET}) << "the TE image grew past its budget (firmware/budgets.cmake)";
  EXPECT_EQ(te, flash::pe32_to_te(pe32));

  // The file alone, in a volume of its own, read through the readers.
  flash::volume_writer volume(EFI_FIRMWARE_FILE_SYSTEM2_GUID, 0x1000);
  volume.add(read_bytes(VARIABLE_SHIM_FFS_FILE));
  capsule_sim::FlashContents contents = capsule_sim::read_flash_contents(volume.finish());
  const capsule_sim::FileInfo *file = file_named(contents.volumes.at(0), gVariableShimPeiFileGuid);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->type, EFI_FV_FILETYPE_PEIM);
  const capsule_sim::SectionInfo *depex = file->section(EFI_SECTION_PEI_DEPEX);
  ASSERT_NE(depex, nullptr);
  ASSERT_EQ(depex->dependency.size(), 2u);
  EXPECT_EQ(depex->dependency[0].opcode, EFI_DEP_PUSH);
  EXPECT_TRUE(capsule_sim::guids_equal(depex->dependency[0].guid, EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID));
  EXPECT_EQ(depex->dependency[1].opcode, EFI_DEP_END);
  const capsule_sim::SectionInfo *image = file->section(EFI_SECTION_TE);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->data_size, te.size());
  ASSERT_NE(file->section(EFI_SECTION_USER_INTERFACE), nullptr);
  EXPECT_EQ(file->section(EFI_SECTION_USER_INTERFACE)->text, u"VariableShimPei");
  ASSERT_NE(file->section(EFI_SECTION_VERSION), nullptr);
  EXPECT_EQ(file->section(EFI_SECTION_VERSION)->text, u"1.0");
}

// The peims of a dispatch report, by file name: outcome and pass.
std::map<std::string, std::pair<std::string, json>> peims_of(const json &report) {
  std::map<std::string, std::pair<std::string, json>> peims;
  for (const json &peim : report["dispatch"]["peims"]) peims[peim["name"]] = {peim["outcome"], peim["absent"]};
  return peims;
}

TEST(ShimFiles, TheFlashImageDispatchesTheShimOnlyWhereTheNewerPpiIs) {
  std::string shim = capsule_sim::guid_text(gVariableShimPeiFileGuid);
  std::string module = capsule_sim::guid_text(gCapsuleHandoffPeiFileGuid);
  std::string variable2 = capsule_sim::guid_text(EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID);
  struct Case {
    const char *variable_ppi;
    const char *shim_outcome;
    bool shim_call_in_run;
  };
  const Case cases[] = {{"\"newer\"", "ran", true}, {"\"older\"", "never_satisfied", false}, {"\"both\"", "ran", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.variable_ppi);
    // The flash's store holds the update variable; an empty list lies where it names, so that
    // the images' own code, run in place, reads it whole.
    std::string path = scenario("shim.json", std::string("{\"variable_ppi\": ") + c.variable_ppi +
                                                 ", \"memory\": [{\"address\": \"0x10000\", \"descriptors\": [[0, 0]]}]}");
    capsule_test::ProcessResult run = run_process({CAPSULE_HANDOFF_SIM, path, "--flash", VARIABLE_SHIM_FLASH_IMAGE, "--json"});
    json report = json::parse(run.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << run.out << run.err;
    auto peims = peims_of(report);
    EXPECT_EQ(report["dispatch"]["peims"][0]["name"], shim) << "the shim's file first";
    EXPECT_EQ(peims[shim].first, c.shim_outcome);
    if (std::string(c.shim_outcome) == "never_satisfied") {
      EXPECT_EQ(peims[shim].second, json::array({variable2}));
    }
    EXPECT_EQ(peims[module].first, "ran");
    // The module reads the variable and finds no data block, whichever PPI it is read through.
    EXPECT_EQ(report["status_name"], "EFI_NOT_FOUND");
    ASSERT_GE(report["call_details"].size(), 4u);
    bool shim_call = report["call_details"][3]["arguments"].value("Guid", "") == variable2;
    EXPECT_EQ(shim_call, c.shim_call_in_run) << "the shim serves the module where the Foundation does not";
  }

  std::string copy = scratch("FlashWithShim.fd", read_bytes(VARIABLE_SHIM_FLASH_IMAGE));
  std::filesystem::remove(copy + ".report.txt");
  capsule_test::ProcessResult extract = run_process({UEFIEXTRACT, copy, "report"});
  EXPECT_EQ(extract.exit_status, 0);
  EXPECT_EQ(extract.out, "") << "UEFIExtract's warnings";
  std::stringstream listing;
  listing << std::ifstream(copy + ".report.txt").rdbuf();
  EXPECT_NE(listing.str().find(shim + " | VariableShimPei"), std::string::npos) << listing.str();
  EXPECT_NE(listing.str().find(module + " | CapsuleHandoffPei"), std::string::npos) << listing.str();
}

TEST(ShimFiles, InsertedIntoAnotherVolumeAheadOfTheModule) {
  // The top volume of the module's own flash image: a pad file before the volume top file.
  flash::flash_image image = capsule_test::module_flash(read_bytes(CAPSULE_HANDOFF_IMAGE));
  bytes top(image.image.begin() + image.top_volume_offset, image.image.end());
  std::string into = scratch("into.fv", top);
  std::string out = kScratch + "/with_shim.fv";
  std::filesystem::remove(out);
  capsule_test::ProcessResult run = run_process(
      {CAPSULE_FLASH_FILES, CAPSULE_HANDOFF_IMAGE, "--shim", VARIABLE_SHIM_IMAGE, "--into", into, "--volume", out});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(read_bytes(into), top) << "the input is never changed";
  capsule_sim::FlashContents contents = capsule_sim::read_flash_contents(read_bytes(out));
  const capsule_sim::VolumeInfo &volume = contents.volumes.at(0);
  const capsule_sim::FileInfo *shim = file_named(volume, gVariableShimPeiFileGuid);
  const capsule_sim::FileInfo *module = file_named(volume, gCapsuleHandoffPeiFileGuid);
  ASSERT_NE(shim, nullptr);
  ASSERT_NE(module, nullptr);
  EXPECT_LT(shim->offset, module->offset) << "the shim dispatched first";
  uint64_t base = 0x100000000ull - top.size();
  for (const capsule_sim::FileInfo *file : {shim, module}) {
    const capsule_sim::SectionInfo *te = file->section(EFI_SECTION_TE);
    ASSERT_NE(te, nullptr);
    EXPECT_EQ(te->image->image_base, TeImageBaseFor(base + te->image->offset, te->image->stripped_size))
        << "rebased for where it lies";
  }
  std::string path = scenario("newer.json", "{\"variable_ppi\": \"newer\"}");
  // The volume ends at 4 GiB, where a 32-bit process cannot map it: its images run relocated.
  capsule_test::ProcessResult dispatched =
      run_process({CAPSULE_HANDOFF_SIM, path, "--flash", out, "--shadow", "--json"});
  json report = json::parse(dispatched.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << dispatched.out << dispatched.err;
  auto peims = peims_of(report);
  EXPECT_EQ(peims[capsule_sim::guid_text(gVariableShimPeiFileGuid)].first, "ran");
  EXPECT_EQ(peims[capsule_sim::guid_text(gCapsuleHandoffPeiFileGuid)].first, "ran");
  EXPECT_EQ(report["call_details"][2]["status"], "0x00000000") << "the module found the older PPI: " << dispatched.out;
}

TEST(ShimFiles, ShimOptionsWithoutTheShimAreRefusedInOneLine) {
  for (const char *option : {"--shim-te", "--shim-ffs"}) {
    std::string out = kScratch + "/refused.te";
    std::filesystem::remove(out);
    capsule_test::ProcessResult run = run_process({CAPSULE_FLASH_FILES, CAPSULE_HANDOFF_IMAGE, option, out});
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.err, std::string("capsule-flash-files: ") + option + ": needs --shim, the shim's PE32 image\n");
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

}  // namespace
