// Every bad input to the tools, through the real binaries: exit 2, nothing on standard
// output, and exactly the one line on standard error that names the program, the file or
// option, the place and the problem. Beside them, inputs the tools once refused or misread
// that must get the right answer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "flash_fixture.h"
#include "module_flash.h"
#include "process.h"
#include "scenario/scenario.h"

namespace {

namespace fs = std::filesystem;

// Runs a table of command lines through the two built programs and compares the exit status and
// both output streams with what the row expects. SetUp makes the input files in a folder of the
// test's own, expand puts their real paths into the arguments and the expected message alike, and
// one test body starts the program and compares. A row with an empty expected line is a right
// answer, one with a message a refusal. TearDown deletes the folder.
enum class Program { Simulator, Replay };

// In `args` and `line`: {file} is a file holding `content`, {capsule} a good capsule file,
// {dir} an empty directory, {big} a sparse file of 300 MiB, {volume} a firmware volume of two
// files (neither the module's), {damaged} the same with a byte of its PEIM file changed, {cut}
// its first half, {store} an empty variable store.
struct Case {
  // Becomes the last part of the test's name and of its work folder's name, so it has to be unique
  // in the table and made of letters, digits and underscores, which is what gtest accepts.
  const char *name;
  Program program;
  std::vector<std::string> args;
  // Written to case.json as it stands, with no placeholder replaced. Null and empty differ: null
  // writes no file, while "" makes a file of zero bytes, which the empty_file row needs.
  const char *content;
  // The rows that expect a message have 2. A right answer may be 1 as well as 0: blocks_hex and
  // scenario_decimal_string get their reports with status 1.
  int exit;
  const char *line;             // the whole of standard error, without its newline; "" for none
  // Searched for without expansion, so a placeholder here would be taken literally. The default ""
  // is found in any output, even an empty one, so a refusal row need not set it.
  const char *stdout_has = "";  // for a right answer: text the report must hold
};

const char *const kSim = "capsule-handoff-sim: ";
const char *const kReplay = "fuzz_replay: ";

// Treats whatever is not Simulator as Replay, as the choice of binary in the test body does; a
// third Program would need both places changed.
std::string prefix(const Case &c) { return c.program == Program::Simulator ? kSim : kReplay; }

const Case kCases[] = {
    // Scenario files that cannot be used.
    {"empty_file", Program::Simulator, {"{file}"}, "", 2, "{file}: top level: the file is empty"},
    {"truncated_json",
     Program::Simulator,
     {"{file}"},
     R"({"memory": [)",
     2,
     "{file}: line 1, column 13: syntax error while parsing value - unexpected end of input; expected '[', '{', or "
     "a literal"},
    {"top_level_not_object", Program::Simulator, {"{file}"}, "[1]", 2, "{file}: top level: expected an object"},
    {"boolean_for_number",
     Program::Simulator,
     {"{file}"},
     R"({"boot_mode": true})",
     2,
     R"({file}: boot_mode: expected a number, or a string holding one ("0x..."))"},
    {"object_for_list",
     Program::Simulator,
     {"{file}"},
     R"({"memory": {}})",
     2,
     "{file}: memory: expected a list of regions"},
    {"string_for_boolean",
     Program::Simulator,
     {"{file}"},
     R"({"guarded": "yes"})",
     2,
     "{file}: guarded: expected true or false"},
    {"short_descriptor",
     Program::Simulator,
     {"{file}"},
     R"({"memory": [{"address": 8192, "descriptors": [[1]]}]})",
     2,
     "{file}: memory[0].descriptors[0]: expected [Length, Union]"},
    {"number_beyond_double",
     Program::Simulator,
     {"{file}"},
     R"({"boot_mode": 1e400})",
     2,
     "{file}: boot_mode: expected a whole number, got 1e400"},
    {"negative_beyond_double_in_unknown_key",
     Program::Simulator,
     {"{file}"},
     R"({"zzz": -1e999})",
     2,
     "{file}: zzz: expected a whole number, got -1e999"},
    {"integer_beyond_64_bits",
     Program::Simulator,
     {"{file}"},
     R"({"variable": 18446744073709551616})",
     2,
     "{file}: variable: 18446744073709551616 is larger than 0xFFFFFFFFFFFFFFFF"},
    {"fraction",
     Program::Simulator,
     {"{file}"},
     R"({"boot_mode": 1.5})",
     2,
     "{file}: boot_mode: expected a whole number, got 1.5"},
    {"number_too_large_for_field",
     Program::Simulator,
     {"{file}"},
     R"({"boot_mode": "0x100000000"})",
     2,
     R"({file}: boot_mode: "0x100000000" is larger than 0xFFFFFFFF)"},
    {"leading_zero_not_octal",
     Program::Simulator,
     {"{file}"},
     R"({"boot_mode": "010"})",
     2,
     R"({file}: boot_mode: "010" has a leading zero, which is never read as octal: write it without, or in hex after 0x)"},
    {"duplicate_key",
     Program::Simulator,
     {"{file}"},
     R"({"boot_mode": 18, "boot_mode": 0})",
     2,
     "{file}: boot_mode: the key is given twice"},
    {"duplicate_nested_key",
     Program::Simulator,
     {"{file}"},
     R"({"memory": [{"address": 8192, "bytes": "00"}, {"address": 12288, "address": 16384, "bytes": "00"}]})",
     2,
     "{file}: memory[1].address: the key is given twice"},
    {"overlapping_regions",
     Program::Simulator,
     {"{file}"},
     R"({"memory": [{"address": "0x2000", "bytes": "00112233"}, {"address": "0x1FFE", "bytes": "0011223344"}]})",
     2,
     "{file}: memory[1]: the region (0x00001FFE to 0x00002002) overlaps memory[0] (0x00002000 to 0x00002003)"},
    {"region_inside_another",
     Program::Simulator,
     {"{file}"},
     R"({"memory": [{"address": "0x2000", "descriptors": [[1, 2], [0, 0]]}, {"address": "0x3000", "bytes": "00"},
        {"address": "0x2008", "bytes": "00"}]})",
     2,
     "{file}: memory[2]: the region (0x00002008 to 0x00002008) overlaps memory[0] (0x00002000 to 0x0000201F)"},
    {"line_break_in_key", Program::Simulator, {"{file}"}, R"({"a\nb": 1})", 2, R"({file}: a\nb: unknown key)"},
    // Files of the wrong kind or size.
    {"scenario_missing", Program::Simulator, {"{dir}/missing.json"}, nullptr, 2, "{dir}/missing.json: no such file"},
    {"scenario_directory", Program::Simulator, {"{dir}"}, nullptr, 2, "{dir}: a directory, not a file"},
    {"scenario_device_without_end",
     Program::Simulator,
     {"/dev/zero"},
     nullptr,
     2,
     "/dev/zero: larger than the 256 MiB the tools read"},
    {"scenario_too_large", Program::Simulator, {"{big}"}, nullptr, 2, "{big}: larger than the 256 MiB the tools read"},
    {"scenario_unreadable",
     Program::Simulator,
     {"/proc/self/mem"},
     nullptr,
     2,
     "/proc/self/mem: cannot be read: Input/output error"},
    {"capsule_missing",
     Program::Simulator,
     {"--capsule", "{dir}/missing.cap"},
     nullptr,
     2,
     "{dir}/missing.cap: no such file"},
    {"capsule_directory", Program::Simulator, {"--capsule", "{dir}"}, nullptr, 2, "{dir}: a directory, not a file"},
    {"capsule_device_without_end",
     Program::Simulator,
     {"--capsule", "/dev/zero"},
     nullptr,
     2,
     "/dev/zero: larger than the 256 MiB the tools read"},
    {"capsule_too_large",
     Program::Simulator,
     {"--capsule", "{big}"},
     nullptr,
     2,
     "{big}: larger than the 256 MiB the tools read"},
    {"image_too_large",
     Program::Simulator,
     {"--image", "{big}"},
     nullptr,
     2,
     "{big}: larger than the 256 MiB the tools read"},
    // Flash files.
    {"flash_damaged",
     Program::Simulator,
     {"--flash", "{damaged}"},
     nullptr,
     2,
     "{damaged}: offset 0x00000059: file data checksum does not sum to zero (found 0x1)"},
    {"inspect_damaged",
     Program::Simulator,
     {"--inspect", "{damaged}"},
     nullptr,
     2,
     "{damaged}: offset 0x00000059: file data checksum does not sum to zero (found 0x1)"},
    {"inspect_not_flash",
     Program::Simulator,
     {"--inspect", "{file}"},
     "hello",
     2,
     "{file}: offset 0x00000000: not a flash image, a firmware volume, an FFS file, a TE or PE32 image or a variable "
     "store: no signature of any, and no FFS file header that sums right"},
    {"flash_cut_short",
     Program::Simulator,
     {"--flash", "{cut}"},
     nullptr,
     2,
     "{cut}: offset 0x00000000: cut short: the volume here is 0x1000 bytes long, but the file ends 0x800 bytes on"},
    {"inspect_cut_short",
     Program::Simulator,
     {"--inspect", "{cut}", "--flash-base", "0xFFFF0000"},
     nullptr,
     2,
     "{cut}: offset 0x00000000: cut short: the volume here is 0x1000 bytes long, but the file ends 0x800 bytes on"},
    {"flash_capsule_file",
     Program::Simulator,
     {"--flash", "{capsule}"},
     nullptr,
     2,
     "{capsule}: offset 0x00000000: a capsule file, not a flash image: its EFI_CAPSULE_HEADER's CapsuleImageSize is "
     "the file's size (a capsule is run with --capsule)"},
    {"inspect_flash_base_off_page",
     Program::Simulator,
     {"--inspect", "{volume}", "--flash-base", "0xFFFFE800"},
     nullptr,
     2,
     "--flash-base: the flash base 0xFFFFE800 is not a 4 KiB boundary"},
    {"inspect_flash_base_above_the_top",
     Program::Simulator,
     {"--inspect", "{volume}", "--flash-base", "0xFFFFF000"},
     nullptr,
     0,
     "",
     "at 0xFFFFF000 to 0xFFFFFFFF"},
    {"inspect_flash_base_of_no_image",
     Program::Simulator,
     {"--inspect", "{store}", "--flash-base", "0xFFFF0000"},
     nullptr,
     2,
     "{store}: offset 0x00000000: not a flash image of firmware volumes, which is all a --flash-base places"},
    {"flash_without_module",
     Program::Simulator,
     {"--flash", "{volume}"},
     nullptr,
     2,
     "{volume}: holds no PEIM file named C985EBD2-EEB7-41A7-A877-66BA19942AB1, the module's file"},
    {"flash_base_off_page",
     Program::Simulator,
     {"--flash", "{volume}", "--flash-base", "0xFFFFE800"},
     nullptr,
     2,
     "--flash-base: the flash base 0xFFFFE800 is not a 4 KiB boundary"},
    {"flash_base_past_4gib",
     Program::Simulator,
     {"--flash", "{volume}", "--flash-base", "0x100000000"},
     nullptr,
     2,
     R"(--flash-base: "0x100000000" is larger than 0xFFFFFFFF)"},
    {"flash_base_alone",
     Program::Simulator,
     {"--flash-base", "0xFFFF0000"},
     nullptr,
     2,
     "--flash-base requires --flash or --inspect (see --help)"},
    {"by_guid_alone",
     Program::Simulator,
     {"--by-guid"},
     nullptr,
     2,
     "--by-guid requires --flash (see --help)"},
    {"variable_store_missing",
     Program::Simulator,
     {"{file}"},
     R"({"variable_store": "empty/missing.vss"})",
     2,
     "{file}: variable_store: {dir}/missing.vss: no such file"},
    {"variable_store_damaged",
     Program::Simulator,
     {"{file}"},
     R"({"variable_store": "damaged.fv"})",
     2,
     "{damaged}: offset 0x00000059: file data checksum does not sum to zero (found 0x1)"},
    {"variable_store_absent_from_file",
     Program::Simulator,
     {"{file}"},
     R"({"variable_store": "volume.fv"})",
     2,
     "{volume}: offset 0x00000000: holds no variable store: no NV-data volume"},
    {"variable_store_not_a_name",
     Program::Simulator,
     {"{file}"},
     R"({"variable_store": 5})",
     2,
     "{file}: variable_store: expected the name of a file that holds a variable store"},
    // Options.
    {"blocks_negative",
     Program::Simulator,
     {"--capsule", "{capsule}", "--blocks", "-1"},
     nullptr,
     2,
     R"(--blocks: a number must not be negative, got "-1")"},
    {"blocks_leading_zero",
     Program::Simulator,
     {"--capsule", "{capsule}", "--blocks", "010"},
     nullptr,
     2,
     R"(--blocks: "010" has a leading zero, which is never read as octal: write it without, or in hex after 0x)"},
    {"blocks_too_large",
     Program::Simulator,
     {"--capsule", "{capsule}", "--blocks", "0x100000000"},
     nullptr,
     2,
     R"(--blocks: "0x100000000" is larger than 0xFFFFFFFF)"},
    {"blocks_without_capsule",
     Program::Simulator,
     {"--blocks", "2"},
     nullptr,
     2,
     "--blocks requires --capsule (see --help)"},
    {"boot_mode_leading_zero",
     Program::Simulator,
     {"--capsule", "{capsule}", "--boot-mode", "018"},
     nullptr,
     2,
     R"(--boot-mode: "018" has a leading zero, which is never read as octal: write it without, or in hex after 0x; )"
     "a boot mode is a number such as 0x12, or a name"},
    {"handoff_unknown",
     Program::Simulator,
     {"--capsule", "{capsule}", "--handoff", "maybe"},
     nullptr,
     2,
     R"(--handoff: "maybe" is not a status name, a number (decimal, or hex after 0x) or "absent")"},
    {"time_limit_zero",
     Program::Simulator,
     {"--image", "{capsule}", "--time-limit", "0"},
     nullptr,
     2,
     "--time-limit: a time limit is 1 to 3600 seconds, got 0"},
    {"time_limit_too_long",
     Program::Simulator,
     {"--image", "{capsule}", "--time-limit", "0x1000"},
     nullptr,
     2,
     "--time-limit: a time limit is 1 to 3600 seconds, got 0x1000"},
    {"time_limit_fraction",
     Program::Simulator,
     {"--image", "{capsule}", "--time-limit", "1.5"},
     nullptr,
     2,
     R"(--time-limit: "1.5" is not a number (decimal, or hex after 0x))"},
    {"time_limit_without_image",
     Program::Simulator,
     {"--time-limit", "5"},
     nullptr,
     2,
     "--time-limit: only a run of the image (--image), a dispatch from flash in the 32-bit build (--flash) or a run "
     "on the emulated PC (--qemu) has a time limit"},
    {"across_reset_without_qemu",
     Program::Simulator,
     {"--across-reset"},
     nullptr,
     2,
     "--across-reset requires --qemu (see --help)"},
    {"qemu_with_image",
     Program::Simulator,
     {"--qemu", "--image", "CapsuleHandoffPei.efi"},
     nullptr,
     2,
     "--image excludes --qemu (see --help)"},
    {"unknown_option",
     Program::Simulator,
     {"--nope"},
     nullptr,
     2,
     "--nope: not an option or argument it takes (see --help)"},
    {"two_scenarios",
     Program::Simulator,
     {"{file}", "{file}"},
     "{}",
     2,
     "{file}: not an option or argument it takes (see --help)"},
    {"option_without_value",
     Program::Simulator,
     {"--capsule"},
     nullptr,
     2,
     "--capsule: 1 required TEXT missing (see --help)"},
    {"scenario_and_capsule",
     Program::Simulator,
     {"{file}", "--capsule", "{capsule}"},
     "{}",
     2,
     "SCENARIO excludes --capsule (see --help)"},
    // Right answers.
    {"help", Program::Simulator, {"--help"}, nullptr, 0, "", "Usage: capsule-handoff-sim"},
    {"handoff_zero_is_a_status",
     Program::Simulator,
     {"--capsule", "{capsule}", "--handoff", "0"},
     nullptr,
     0,
     "",
     "HandleCapsule(CapsuleBase=0x1FFFE000) -> EFI_SUCCESS (0x00000000)"},
    {"boot_mode_zero",
     Program::Simulator,
     {"--capsule", "{capsule}", "--boot-mode", "0"},
     nullptr,
     0,
     "",
     "Boot mode at entry: 0x0 (BOOT_WITH_FULL_CONFIGURATION)"},
    {"boot_mode_decimal",
     Program::Simulator,
     {"--capsule", "{capsule}", "--boot-mode", "18"},
     nullptr,
     0,
     "",
     "Boot mode at entry: 0x12 (BOOT_ON_FLASH_UPDATE)"},
    {"blocks_hex",
     Program::Simulator,
     {"--capsule", "{capsule}", "--blocks", "0x2"},
     nullptr,
     1,
     "",
     "the capsule spans 2 data blocks"},
    {"scenario_decimal_string",
     Program::Simulator,
     {"{file}"},
     R"({"boot_mode": "18"})",
     1,
     "",
     "Boot mode at entry: 0x12 (BOOT_ON_FLASH_UPDATE)"},
    // The replay.
    {"replay_nothing",
     Program::Replay,
     {},
     nullptr,
     2,
     "nothing to replay: name one or more folders of inputs (see --help)"},
    {"replay_help", Program::Replay, {"--help"}, nullptr, 0, "", "Usage: fuzz_replay"},
    {"replay_empty_folder", Program::Replay, {"{dir}"}, nullptr, 2, "{dir}: holds no input to replay"},
    {"replay_missing_folder", Program::Replay, {"{dir}/missing"}, nullptr, 2, "{dir}/missing: no such folder"},
    {"replay_file_for_folder", Program::Replay, {"{capsule}"}, nullptr, 2, "{capsule}: a file, not a folder of inputs"},
    {"replay_emit_missing", Program::Replay, {"--emit", "{dir}/missing"}, nullptr, 2, "{dir}/missing: no such file"},
    {"replay_emit_directory", Program::Replay, {"--emit", "{dir}"}, nullptr, 2, "{dir}: a directory, not a file"},
    {"replay_emit_without_input",
     Program::Replay,
     {"--emit"},
     nullptr,
     2,
     "--emit: 1 required TEXT missing (see --help)"},
};

// Names the case in gtest's messages, instead of a dump of its bytes.
void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

// gtest builds a new fixture for each row, so a row cannot see files that another one changed.
class BadInputTest : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at once apart, and the row's name keeps the
    // rows of one process apart. For the row help in process 123, with TMPDIR unset, the folder is
    // /tmp/bad_input.123.help.
    work_ = fs::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") /
            ("bad_input." + std::to_string(getpid()) + "." + GetParam().name);
    // A killed run may have left a folder under a process id that is now in use again. A path that
    // does not exist is no error for remove_all.
    fs::remove_all(work_);
    // Makes work_ on the way to its subfolder. Nothing may be put into empty: replay_empty_folder
    // needs it bare, and other rows need names below it that lead nowhere.
    fs::create_directories(work_ / "empty");
    capsule_tool::CapsuleImage image;
    std::vector<uint8_t> capsule = capsule_tool::capsule_image_bytes(image);
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before a program opens it.
    std::ofstream(work_ / "good.cap", std::ios::binary)
        .write(reinterpret_cast<const char *>(capsule.data()), static_cast<std::streamsize>(capsule.size()));
    // The variable_store rows name their stores relative to this file's folder, so case.json has
    // to lie beside the volumes made below.
    if (GetParam().content != nullptr) std::ofstream(work_ / "case.json") << GetParam().content;
    // resize_file needs a file that exists, so an empty one is made and closed first. The new
    // size, 314572800 bytes, is above the 256 MiB limit in the messages, 268435456 bytes.
    std::ofstream(work_ / "big.bin").close();
    fs::resize_file(work_ / "big.bin", 300ull << 20);  // sparse: takes no room on disk
    // One buffer serves three files, and the order of the steps counts: it is written whole, then
    // with one byte changed, then cut in half.
    flash::bytes volume = flash_test::TwoFileVolume::build();
    // The names volume.fv and damaged.fv are also spelled out in the JSON of the variable_store
    // rows, where no placeholder is expanded; a file renamed here has to be renamed there too.
    capsule_test::write_bytes((work_ / "volume.fv").string(), volume);
    // Raising one byte by one raises the sum over the file's data by one, so a sum that was zero
    // becomes the 0x1 the messages quote. The byte lies past the FFS file header, so the header's
    // own checksum still holds and the data checksum is the one that fails.
    ++volume.at(flash_test::TwoFileVolume::file_a + sizeof(EFI_FFS_FILE_HEADER) + 8);  // in its dependency section
    capsule_test::write_bytes((work_ / "damaged.fv").string(), volume);
    // Half of the volume's 0x1000 bytes is 0x800, the number in the cut rows. The buffer is the
    // damaged one, yet those rows expect the complaint about the length, which therefore has to
    // come before any about a checksum.
    volume.resize(volume.size() / 2);
    capsule_test::write_bytes((work_ / "cut.fv").string(), volume);
    // A store by itself, in no firmware volume: inspect_flash_base_of_no_image needs a file that
    // is of a known kind but has no volume for a flash base to place.
    capsule_test::write_bytes((work_ / "store.vss").string(), flash::variable_store(0x100, {}));
  }
  // Runs after a failed expectation too, so the files of a failing row are gone and the failure
  // message has to tell the whole story.
  void TearDown() override { fs::remove_all(work_); }

  // Works on its own copy of the text. In the row scenario_missing, {dir}/missing.json becomes the
  // work folder's path followed by /empty/missing.json, both in the argument and in the expected
  // message.
  std::string expand(std::string text) const {
    // The braces are part of the names, so a plain word such as file in a message is left alone. A
    // new input file needs an entry here as well as a step in SetUp.
    const std::pair<const char *, fs::path> names[] = {
        {"{file}", work_ / "case.json"}, {"{capsule}", work_ / "good.cap"}, {"{dir}", work_ / "empty"},
        {"{big}", work_ / "big.bin"},    {"{volume}", work_ / "volume.fv"}, {"{damaged}", work_ / "damaged.fv"},
        {"{cut}", work_ / "cut.fv"},     {"{store}", work_ / "store.vss"}};
    for (const auto &[name, path] : names) {
      // The search starts from the front again after a replacement, so a placeholder that occurs
      // twice is replaced twice. It ends because the path put in does not hold the placeholder
      // itself.
      for (size_t at = text.find(name); at != std::string::npos; at = text.find(name)) {
        text.replace(at, std::string(name).size(), path.string());
      }
    }
    return text;
  }

  fs::path work_;
};

TEST_P(BadInputTest, GetsOneLineOrTheRightAnswer) {
  const Case &c = GetParam();
  std::vector<std::string> arguments = {c.program == Program::Simulator ? CAPSULE_HANDOFF_SIM : CAPSULE_FUZZ_REPLAY};
  for (const std::string &argument : c.args) arguments.push_back(expand(argument));
  capsule_test::ProcessResult run = capsule_test::run_process(arguments);

  // EXPECT goes on after a failure, so a wrong status is reported together with the output that
  // may explain it.
  EXPECT_EQ(run.exit_status, c.exit);
  // The expected line decides which kind of outcome is due, not the exit status. A right answer
  // with status 1 thus still has to leave standard error empty.
  if (std::string(c.line).empty()) {
    EXPECT_EQ(run.err, "");
  } else {
    // Compares the whole text, so a second line, a missing newline or a path spelled otherwise
    // than in the arguments fails the row.
    EXPECT_EQ(run.err, prefix(c) + expand(c.line) + "\n");
    EXPECT_EQ(run.out, "");
  }
  // Runs for both kinds of row, but demands something only where stdout_has is set. On a failure
  // the output is printed, to show what came instead.
  EXPECT_NE(run.out.find(c.stdout_has), std::string::npos) << run.out;
}

// The rows' names replace gtest's running numbers, so a filter can pick one row, as in
// Tools/BadInputTest.GetsOneLineOrTheRightAnswer/empty_file.
INSTANTIATE_TEST_SUITE_P(Tools, BadInputTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
