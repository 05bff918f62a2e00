// capsule-flash-files: turns the module's PE32 image into what goes into flash: the TE
// image, the PEIM file that holds it, and a flash image for the top of the 4 GiB space.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "flash/module_insert.h"
#include "flash/flash_descriptor_writer.h"
#include "flash/flash_image.h"
#include "flash/pe_coff_writer.h"
#include "flash/shim_flash_image.h"
#include "sim/flash_contents.h"
#include "report/names.h"
#include "tools/command_line.h"
#include "tools/input_file.h"
#include "scenario/numbers.h"

namespace {

struct Options {
  std::string pe32;
  std::string te;
  std::string ffs;
  std::string flash;
  std::string chip;
  std::string flash_code;
  std::string flash_store;
  std::string flash_base;
  std::string te_at;
  std::string ffs_at;
  std::string into;
  std::string volume;
  std::string volume_base;
  std::string update_data = "0x10000";
  std::string shim;
  std::string shim_te;
  std::string shim_ffs;
};

// Carries a finished message that already names the option or path at fault. It has no base class,
// so the handlers for library errors further down let it pass to main unchanged.
struct BadInput {
  std::string message;
};

// The limit is the whole 64-bit range, so an address that parses may still not fit a layout; that
// is left to the code using it, such as the 4 GiB check in insert_into_volume.
uint64_t parse_address(const std::string &option, const std::string &text) {
  std::string problem;
  auto value = capsule_tool::parse_number(text, 0xFFFFFFFFFFFFFFFFull, problem);
  if (!value) throw BadInput{option + ": " + problem};
  return *value;
}

// The update variable's value, as the module would follow it: an address below 4 GiB (the
// module reads only its low 32 bits), not zero (no list at all), of a descriptor on a 4-byte
// boundary (the list check rejects any other). A value it would not follow is refused.
uint64_t parse_update_data(const std::string &text) {
  uint64_t value = parse_address("--update-data", text);
  if (value == 0) throw BadInput{"--update-data: 0 names no descriptor list, and the module would find none"};
  if (value >= 0x100000000ull) {
    throw BadInput{"--update-data: " + capsule_sim::hex(value) +
                   " lies at or above 4 GiB; the module follows only its low 32 bits, to " +
                   capsule_sim::hex32(value & 0xFFFFFFFFu)};
  }
  if (value % 4 != 0) {
    throw BadInput{"--update-data: " + capsule_sim::hex32(value) +
                   " is off a 4-byte boundary, where the module rejects the descriptor list"};
  }
  return value;
}

void write_file(const std::string &path, const flash::bytes &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the last buffered bytes, so the test after it also catches a disk that fills
  // up at the end. A failed open or write leaves the stream failed too, so one test covers all
  // three.
  out.close();
  if (!out) throw BadInput{path + ": cannot be written"};
}

std::vector<uint8_t> read_input(const std::string &path) {
  try {
    return capsule_tool::read_input_file(path);
  } catch (const capsule_tool::InputFileError &error) {
    throw BadInput{error.what()};
  }
}

// The module's file put into the --into volume, written whole to --volume; the input is
// read through every reader first, and is never written.
void insert_into_volume(const Options &options, const flash::bytes &te, const flash::bytes &shim_te) {
  if (options.into.empty() || options.volume.empty()) {
    throw BadInput{options.into.empty() ? "--volume: needs --into, the volume to insert the PEIM file into"
                                        : "--into: needs --volume, the file the new volume is written to"};
  }
  std::error_code same;
  if (std::filesystem::equivalent(options.into, options.volume, same)) {
    throw BadInput{"--volume: " + options.volume + " is the --into volume itself, which is never changed"};
  }
  flash::bytes volume = read_input(options.into);
  try {
    capsule_sim::FlashContents contents = capsule_sim::read_flash_contents(volume);
    if (contents.kind != capsule_sim::FlashKind::Image) {
      throw capsule_sim::FlashInputError(0, "not a firmware volume");
    }
  } catch (const capsule_sim::FlashInputError &error) {
    throw BadInput{options.into + ": " + error.what()};
  }
  uint64_t base = options.volume_base.empty() ? 0x100000000ull - volume.size()
                                              : parse_address("--volume-base", options.volume_base);
  if (base > 0x100000000ull || volume.size() > 0x100000000ull - base) {
    throw BadInput{"--volume-base: a volume of " + capsule_sim::hex(volume.size()) + " bytes at " + capsule_sim::hex(base) +
                   " does not lie below 4 GiB"};
  }
  flash::inserted_module inserted;
  try {
    // The shim's file first, so that it takes the first room and is dispatched before the module.
    if (!shim_te.empty()) volume = flash::insert_peim_file(volume, flash::shim_peim_file(shim_te), base).volume;
    inserted = flash::insert_module(volume, te, base);
  } catch (const flash::write_error &error) {
    throw BadInput{options.into + ": " + error.what()};
  }
  write_file(options.volume, inserted.volume);
}

int run(const Options &options) {
  if (options.te.empty() && options.ffs.empty() && options.flash.empty() && options.chip.empty() &&
      options.flash_code.empty() && options.flash_store.empty() &&
      options.volume.empty() && options.into.empty() && options.shim_te.empty() && options.shim_ffs.empty()) {
    throw BadInput{"nothing to write: give --te, --ffs, --flash, --chip or --into with --volume (see --help)"};
  }
  if (options.shim.empty() && !(options.shim_te.empty() && options.shim_ffs.empty())) {
    throw BadInput{options.shim_te.empty() ? "--shim-ffs: needs --shim, the shim's PE32 image"
                                           : "--shim-te: needs --shim, the shim's PE32 image"};
  }
  if (!options.te_at.empty() && options.te.empty()) throw BadInput{"--te-at: needs --te, the file it lays out"};
  if (!options.ffs_at.empty() && options.ffs.empty()) throw BadInput{"--ffs-at: needs --ffs, the file it lays out"};
  flash::flash_image_options layout;
  if (!options.flash_base.empty()) layout.base = parse_address("--flash-base", options.flash_base);
  layout.capsule_update_data = parse_update_data(options.update_data);
  std::vector<uint8_t> pe32 = read_input(options.pe32);
  flash::bytes te;
  try {
    te = flash::pe32_to_te(pe32);
  } catch (const flash::write_error &error) {
    throw BadInput{options.pe32 + ": " + error.what()};
  }
  flash::bytes shim_te;
  if (!options.shim.empty()) {
    std::vector<uint8_t> shim_pe32 = read_input(options.shim);
    try {
      shim_te = flash::pe32_to_te(shim_pe32);
    } catch (const flash::write_error &error) {
      throw BadInput{options.shim + ": " + error.what()};
    }
  }
  flash::flash_image image;
  try {
    image = shim_te.empty() ? flash::build_flash_image(te, layout)
                            : flash::build_flash_image_with_shim(te, shim_te, layout).image;
  } catch (const flash::write_error &error) {
    throw BadInput{"--flash-base: " + std::string(error.what())};
  }
  flash::bytes te_file = te;
  flash::bytes ffs_file = flash::module_ffs(te);
  try {
    if (!options.te_at.empty()) te_file = flash::te_placed_at(te, parse_address("--te-at", options.te_at));
  } catch (const flash::write_error &error) {
    throw BadInput{"--te-at: " + std::string(error.what())};
  }
  try {
    if (!options.ffs_at.empty()) ffs_file = flash::module_ffs_placed_at(te, parse_address("--ffs-at", options.ffs_at)).file;
  } catch (const flash::write_error &error) {
    throw BadInput{"--ffs-at: " + std::string(error.what())};
  }
  if (!options.te.empty()) write_file(options.te, te_file);
  if (!options.shim_te.empty()) write_file(options.shim_te, shim_te);
  if (!options.shim_ffs.empty()) write_file(options.shim_ffs, flash::shim_ffs(shim_te));
  if (!options.ffs.empty()) write_file(options.ffs, ffs_file);
  if (!options.flash.empty()) write_file(options.flash, image.image);
  // The same image as two pflash units: the store's NV-data volume (writable) and the rest.
  flash::flash_image_units units = flash::pflash_units(image);
  if (!options.flash_code.empty()) write_file(options.flash_code, units.code);
  if (!options.flash_store.empty()) write_file(options.flash_store, units.store);
  if (!options.chip.empty()) {
    if (!options.flash_base.empty()) throw BadInput{"--chip: the BIOS region ends at 4 GiB: give no --flash-base"};
    try {
      write_file(options.chip, flash::build_chip_image(image.image, {}).image);
    } catch (const flash::write_error &error) {
      throw BadInput{"--chip: " + std::string(error.what())};
    }
  }
  if (!options.into.empty() || !options.volume.empty()) insert_into_volume(options, te, shim_te);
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
  app.add_option("--flash-code", options.flash_code,
                 "Write the flash image's code part (all but its NV-data volume) here, for a read-only pflash unit 0");
  app.add_option("--flash-store", options.flash_store,
                 "Write the flash image's NV-data volume (the variable store) here, for a writable pflash unit 1");
  app.add_option("--chip", options.chip,
                 "Write the image of a whole 1 MiB SPI flash chip here: a flash descriptor, an empty management "
                 "engine region, and the flash image as its BIOS region, at the chip's top");
  app.add_option("--flash-base", options.flash_base,
                 "Address of the flash image's first byte (default: the image ends at 0xFFFFFFFF)");
  app.add_option("--te-at", options.te_at,
                 "Lay the TE image out to run in place with its header at this flash address (its ImageBase then "
                 "on a 32-byte boundary)");
  app.add_option("--ffs-at", options.ffs_at,
                 "Lay the PEIM file out to run in place with its header at this flash address (an 8-byte boundary): "
                 "a pad section before the TE image where needed, the TE image rebased for where it then lies");
  app.add_option("--into", options.into,
                 "Insert the PEIM file into this firmware volume (one volume, alone in its file): into its free "
                 "space or in place of a pad file, laid out to run in place where the volume lies");
  app.add_option("--volume", options.volume, "Write the volume with the PEIM file inserted here (a new file)");
  app.add_option("--volume-base", options.volume_base,
                 "Where the --into volume lies in flash (default: it ends at 4 GiB)");
  app.add_option("--shim", options.shim,
                 "The variable shim's PE32 image: --flash and --into then hold its PEIM file too, ahead of the "
                 "module's, for a platform that installs only EFI_PEI_READ_ONLY_VARIABLE2_PPI");
  app.add_option("--shim-te", options.shim_te, "Write the shim's TE image here");
  app.add_option("--shim-ffs", options.shim_ffs,
                 "Write the shim's PEIM file here (a PEI dependency on EFI_PEI_READ_ONLY_VARIABLE2_PPI, its TE "
                 "image, its name and version)");
  app.add_option("--update-data", options.update_data,
                 "The CapsuleUpdateData value: the address of the first capsule descriptor, below 4 GiB, not 0, on a "
                 "4-byte boundary (default 0x10000)");
  if (auto exit = capsule_tool::parse_command_line(app, argc, argv)) return *exit;
  try {
    return run(options);
  } catch (const BadInput &bad) {
    capsule_tool::print_bad_input(app.get_name(), bad.message);
    return capsule_tool::kExitUsage;
  }
}
