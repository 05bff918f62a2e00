// Writes the seeds of the flash readers' fuzz target whose size is the point, too large to
// keep in the tree: a variable store of 100,000 variables, "CapsuleUpdateData" the last of
// them, and the module's PE32 image grown to 65,535 sections, 65,532 empty ones before its
// own, so that finding a section for an address walks them all.
// Each is read back first, so a seed that no longer reads whole fails here instead of
// seeding nothing.
//   flash_seeds MODULE_PE32 FOLDER
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "flash/pe_coff_reader.h"
#include "flash/variable_store_reader.h"
#include "flash/variable_store_image.h"
#include "records/capsule.h"
#include "records/pe_image.h"
#include "tools/input_file.h"

namespace {

constexpr uint32_t kVariables = 100000;
constexpr uint32_t kSections = 65535;
constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint32_t kPointerToRawData = 20;  // in a section header
constexpr uint32_t kSizeOfHeaders = 60;     // in a PE32 optional header

uint32_t read16(const flash::bytes &bytes, size_t at) { return bytes.at(at) | bytes.at(at + 1) << 8; }
uint32_t read32(const flash::bytes &bytes, size_t at) { return read16(bytes, at) | read16(bytes, at + 2) << 16; }
void write16(flash::bytes &bytes, size_t at, uint32_t value) {
  bytes.at(at) = static_cast<uint8_t>(value);
  bytes.at(at + 1) = static_cast<uint8_t>(value >> 8);
}
void write32(flash::bytes &bytes, size_t at, uint32_t value) {
  write16(bytes, at, value & 0xFFFF);
  write16(bytes, at + 2, value >> 16);
}

flash::bytes store_of_many_variables() {
  std::vector<flash::variable_entry> variables(kVariables - 1, {u"V", EFI_CAPSULE_GUID, 7, {}});
  variables.push_back({u"CapsuleUpdateData", EFI_CAPSULE_VENDOR_GUID, 7, {0, 0, 1, 0, 0, 0, 0, 0}});
  constexpr uint32_t kSize = (kVariables * 64 + 0x2000 + 0xFFF) & ~0xFFFu;  // 64 bytes a variable, and room
  return flash::variable_store(kSize, variables);
}

// The image's own sections keep their addresses; their raw data moves up past the grown
// section table, and the headers' size with it.
flash::bytes image_of_many_sections(const flash::bytes &pe32) {
  uint32_t coff = read32(pe32, 0x3C) + 4;
  uint32_t own = read16(pe32, coff + 2);
  uint32_t optional = coff + 20;
  uint32_t table = optional + read16(pe32, coff + 16);
  uint32_t added = kSections - own;
  uint32_t shift = (added * kSectionHeaderSize + 0x1FF) & ~0x1FFu;
  flash::bytes grown(pe32.begin(), pe32.begin() + table);
  grown.resize(table + added * kSectionHeaderSize, 0);
  for (uint32_t index = 0; index < own; ++index) {
    size_t header = table + index * kSectionHeaderSize;
    flash::bytes section(pe32.begin() + header, pe32.begin() + header + kSectionHeaderSize);
    uint32_t raw = read32(section, kPointerToRawData);
    if (raw != 0) write32(section, kPointerToRawData, raw + shift);
    grown.insert(grown.end(), section.begin(), section.end());
  }
  grown.resize(grown.size() + shift - added * kSectionHeaderSize, 0);
  grown.insert(grown.end(), pe32.begin() + table + own * kSectionHeaderSize, pe32.end());
  write16(grown, coff + 2, kSections);
  write32(grown, optional + kSizeOfHeaders, read32(grown, optional + kSizeOfHeaders) + shift);
  return grown;
}

FLASH_VIEW view_of(const flash::bytes &bytes) { return {bytes.data(), static_cast<UINT32>(bytes.size()), 0}; }

void check_store(const flash::bytes &store) {
  VARIABLE_STORE read;
  if (ReadVariableStore(view_of(store), &read).Problem != FlashOk) throw std::runtime_error("the store does not read");
  uint32_t cursor = FIRST_VARIABLE_OFFSET, count = 0;
  STORED_VARIABLE variable;
  while (NextVariable(&read, &cursor, &variable).Problem == FlashOk) ++count;
  if (count != kVariables) throw std::runtime_error("the store reads as " + std::to_string(count) + " variables");
}

void check_image(const flash::bytes &image) {
  PE_COFF_IMAGE read;
  FLASH_RESULT result = ReadPe32Image(view_of(image), &read);
  if (result.Problem != FlashOk || read.NumberOfSections != kSections) {
    throw std::runtime_error(std::string("the grown image does not read: ") + FlashProblemText(result.Problem));
  }
}

void write_file(const std::filesystem::path &path, const flash::bytes &bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error(path.string() + ": cannot be written");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "flash_seeds: usage: flash_seeds MODULE_PE32 FOLDER\n");
    return 2;
  }
  try {
    flash::bytes pe32 = capsule_tool::read_input_file(argv[1]);
    flash::bytes store = store_of_many_variables();
    flash::bytes image = image_of_many_sections(pe32);
    check_store(store);
    check_image(image);
    std::filesystem::create_directories(argv[2]);
    write_file(std::filesystem::path(argv[2]) / "store_100000_variables", store);
    write_file(std::filesystem::path(argv[2]) / "pe32_65535_sections", image);
  } catch (const std::exception &error) {
    std::fprintf(stderr, "flash_seeds: %s\n", error.what());
    return 2;
  }
  return 0;
}
