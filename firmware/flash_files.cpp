// capsule-flash-files: turns the module's PE32 image into what goes into flash: the TE
// image, the PEIM file that holds it, and a flash image for the top of the 4 GiB space.
#include <fstream>
#include <iostream>
#include <string>

#include "flash/writer.h"
#include "tools/command_line.h"
#include "tools/input_file.h"
#include "tools/numbers.h"

namespace {

struct Options {
  std::string pe32;
  std::string te;
  std::string ffs;
  std::string flash;
  std::string flash_base;
  std::string update_data = "0x10000";
};

struct BadInput {
  std::string message;
};

uint64_t parse_address(const std::string &option, const std::string &text) {
  std::string problem;
  auto value = capsule_tool::parse_number(text, 0xFFFFFFFFFFFFFFFFull, problem);
  if (!value) throw BadInput{option + ": " + problem};
  return *value;
}

void write_file(const std::string &path, const flash::bytes &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw BadInput{path + ": cannot be written"};
}

int run(const Options &options) {
  flash::flash_image_options layout;
  if (!options.flash_base.empty()) layout.base = parse_address("--flash-base", options.flash_base);
  layout.capsule_update_data = parse_address("--update-data", options.update_data);
  std::vector<uint8_t> pe32;
  try {
    pe32 = capsule_tool::read_input_file(options.pe32);
  } catch (const capsule_tool::InputFileError &error) {
    throw BadInput{error.what()};
  }
  flash::bytes te;
  try {
    te = flash::pe32_to_te(pe32);
  } catch (const flash::write_error &error) {
    throw BadInput{options.pe32 + ": " + error.what()};
  }
  flash::flash_image image;
  try {
    image = flash::build_flash_image(te, layout);
  } catch (const flash::write_error &error) {
    throw BadInput{"--flash-base: " + std::string(error.what())};
  }
  if (!options.te.empty()) write_file(options.te, te);
  if (!options.ffs.empty()) write_file(options.ffs, flash::module_ffs(te));
  if (!options.flash.empty()) write_file(options.flash, image.image);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{
      "Writes the module's PE32 image as a TE image, as the PEIM file that holds it (a PEI dependency on\n"
      "permanent memory, the TE image, its name and version), and as part of a flash image for the top of\n"
      "the 4 GiB space (an NV-data volume whose variable store holds CapsuleUpdateData, the PEIM volume with\n"
      "the file rebased to run where it lies, and a last volume ending with the volume top file).",
      "capsule-flash-files"};
  Options options;
  app.add_option("PE32", options.pe32, "The module's PE32 image")->required();
  app.add_option("--te", options.te, "Write the TE image here");
  app.add_option("--ffs", options.ffs, "Write the PEIM file here");
  app.add_option("--flash", options.flash, "Write the flash image here");
  app.add_option("--flash-base", options.flash_base,
                 "Address of the flash image's first byte (default: the image ends at 0xFFFFFFFF)");
  app.add_option("--update-data", options.update_data,
                 "The CapsuleUpdateData value: the address of the first capsule descriptor (default 0x10000)");
  if (auto exit = capsule_tool::parse_command_line(app, argc, argv)) return *exit;
  try {
    return run(options);
  } catch (const BadInput &bad) {
    capsule_tool::print_bad_input(app.get_name(), bad.message);
    return capsule_tool::kExitUsage;
  }
}
