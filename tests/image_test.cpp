// Checks the IA32 image as a PEI Foundation would load it: machine, subsystem, entry
// point, alignment that lets it run in place, relocations, no writable section, no imports.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> read_file(const char *path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

class Pe32Image : public testing::Test {
 protected:
  void SetUp() override {
    image = read_file(CAPSULE_HANDOFF_IMAGE);
    ASSERT_GE(image.size(), 0x40u) << "no image at " << CAPSULE_HANDOFF_IMAGE;
    ASSERT_EQ(u16(0), 0x5A4D) << "MZ";
    pe = u32(0x3C);
    ASSERT_EQ(u32(pe), 0x00004550u) << "PE\\0\\0";
    optional = pe + 24;
    ASSERT_EQ(u16(optional), 0x010B) << "PE32 optional header";
  }

  uint16_t u16(size_t at) const {
    uint16_t value;
    std::memcpy(&value, &image.at(at + 1) - 1, sizeof value);
    return value;
  }
  uint32_t u32(size_t at) const {
    uint32_t value;
    std::memcpy(&value, &image.at(at + 3) - 3, sizeof value);
    return value;
  }
  uint16_t section_count() const { return u16(pe + 6); }
  size_t section(unsigned index) const { return optional + u16(pe + 20) + 40 * index; }
  // Data directory entries: 1 is imports, 5 base relocations.
  uint32_t directory_size(unsigned index) const { return u32(optional + 96 + 8 * index + 4); }

  std::vector<uint8_t> image;
  size_t pe = 0;
  size_t optional = 0;
};

TEST_F(Pe32Image, IsAnIa32BootServiceDriver) {
  EXPECT_EQ(u16(pe + 4), 0x014C) << "machine i386";
  EXPECT_EQ(u16(optional + 68), 0x000B) << "subsystem EFI boot service driver";
}

TEST_F(Pe32Image, RunsInPlace) {
  EXPECT_EQ(u32(optional + 32), 32u) << "section alignment";
  EXPECT_EQ(u32(optional + 36), 32u) << "file alignment";
  EXPECT_GT(directory_size(5), 0u) << "base relocations";
  EXPECT_EQ(directory_size(1), 0u) << "imports";
  for (unsigned i = 0; i < section_count(); ++i) {
    std::string name(reinterpret_cast<const char *>(&image.at(section(i))), 8);
    EXPECT_EQ(u32(section(i) + 36) & 0x80000000u, 0u) << "writable section " << name.c_str();
  }
}

TEST_F(Pe32Image, EntersAtCapsuleHandoffPeimEntry) {
  std::ifstream map(CAPSULE_HANDOFF_IMAGE_MAP);
  std::stringstream text;
  text << map.rdbuf();
  std::smatch base_match;
  std::smatch entry_match;
  std::string contents = text.str();
  ASSERT_TRUE(std::regex_search(contents, base_match, std::regex("Preferred load address is ([0-9A-Fa-f]+)")));
  ASSERT_TRUE(std::regex_search(contents, entry_match, std::regex(R"(_CapsuleHandoffPeimEntry\s+([0-9A-Fa-f]+))")));
  uint64_t base = std::stoull(base_match[1], nullptr, 16);
  uint64_t entry = std::stoull(entry_match[1], nullptr, 16);
  EXPECT_EQ(u32(optional + 28), base) << "image base";
  EXPECT_EQ(u32(optional + 16), entry - base) << "entry point RVA";
}

TEST_F(Pe32Image, SizesForTheRecord) {
  // The code's own bytes: the virtual size of the executable sections, before file alignment.
  uint32_t code = 0;
  for (unsigned i = 0; i < section_count(); ++i) {
    if (u32(section(i) + 36) & 0x20000000u) code += u32(section(i) + 8);
  }
  std::cout << "CapsuleHandoffPei.efi: image " << image.size() << " bytes (budget 2048), code " << code
            << " bytes (budget 1024; " << u32(optional + 4) << " with file alignment)\n";
  RecordProperty("image_bytes", static_cast<int>(image.size()));
  RecordProperty("code_bytes", static_cast<int>(code));
}

}  // namespace
