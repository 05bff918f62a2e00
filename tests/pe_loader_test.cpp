// The image loader: it takes the image that the build produced, and refuses a damaged one
// with a message that says what is wrong.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "process.h"
#include "sim/pe_loader.h"

namespace {

using capsule_sim::ImageError;
using capsule_sim::Pe32Image;

std::vector<uint8_t> shipped_image() {
  std::string bytes = capsule_test::slurp(CAPSULE_HANDOFF_IMAGE);
  return {bytes.begin(), bytes.end()};
}

uint32_t u32(const std::vector<uint8_t> &image, size_t at) {
  uint32_t value;
  std::memcpy(&value, &image.at(at), sizeof value);
  return value;
}

void put16(std::vector<uint8_t> &image, size_t at, uint16_t value) { std::memcpy(&image.at(at), &value, sizeof value); }
void put32(std::vector<uint8_t> &image, size_t at, uint32_t value) { std::memcpy(&image.at(at), &value, sizeof value); }

size_t pe_header(const std::vector<uint8_t> &image) { return u32(image, 0x3C); }
size_t first_section(const std::vector<uint8_t> &image) {
  size_t pe = pe_header(image);
  uint16_t optional_size;
  std::memcpy(&optional_size, &image.at(pe + 20), 2);
  return pe + 24 + optional_size;
}

// The file offset of the first relocation block: the relocation directory's RVA, found in
// the section that holds it.
size_t first_relocation_block(const std::vector<uint8_t> &image) {
  uint32_t rva = u32(image, pe_header(image) + 24 + 96 + 8 * 5);
  Pe32Image parsed(image);
  for (const auto &section : parsed.sections()) {
    if (rva >= section.virtual_address && rva < section.virtual_address + section.raw_size) {
      return section.raw_offset + (rva - section.virtual_address);
    }
  }
  return 0;
}

TEST(Pe32Loader, TakesTheShippedImage) {
  Pe32Image image(shipped_image());
  EXPECT_GT(image.relocation_count(), 0u);
  EXPECT_FALSE(image.sections().empty());
  if (sizeof(void *) != 4) {
    EXPECT_THROW(image.load(), ImageError) << "a 64-bit process cannot run an IA32 image";
  }
}

struct Damage {
  const char *name;
  std::function<void(std::vector<uint8_t> &)> damage;
  const char *message;
};

std::ostream &operator<<(std::ostream &out, const Damage &d) { return out << d.name; }

// The refusals are the PE/COFF reader's, the words --inspect gives for the same image, with
// the offset of what is wrong; only the machine is the loader's own check.
const Damage kDamages[] = {
    {"Truncated", [](auto &image) { image.resize(0x90); }, ": cut short: runs past the end of the input"},
    {"NoMzSignature", [](auto &image) { image[0] = 'Z'; }, "offset 0x00000000: no MZ signature"},
    {"NoPeSignature", [](auto &image) { image[pe_header(image)] = 'X'; }, ": no PE signature"},
    {"X64Machine", [](auto &image) { put16(image, pe_header(image) + 4, 0x8664); }, "machine 0x8664 is not i386"},
    {"Pe32PlusImage", [](auto &image) { put16(image, pe_header(image) + 24, 0x020B); },
     "optional header is not that of a PE32 image (found 0x20B)"},
    {"SectionOutsideTheFile", [](auto &image) { put32(image, first_section(image) + 20, 0xFFFFFF00); },
     "image section's raw data runs past the end of the file (found 0xFFFFFF00)"},
    {"RelocationOfUnknownType", [](auto &image) { put16(image, first_relocation_block(image) + 8, 0xA000); },
     "base relocation of a type other than HIGHLOW or ABSOLUTE (found 0xA)"},
    {"RelocationOutsideTheImage", [](auto &image) { put32(image, first_relocation_block(image), 0xFFFFF000); },
     "base relocation outside the image"},
};

class DamagedImage : public testing::TestWithParam<Damage> {};

TEST_P(DamagedImage, IsRefusedWithItsReason) {
  std::vector<uint8_t> image = shipped_image();
  GetParam().damage(image);
  try {
    Pe32Image parsed(image);
    FAIL() << "the damaged image was taken";
  } catch (const ImageError &error) {
    EXPECT_NE(std::string(error.what()).find(GetParam().message), std::string::npos) << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Images, DamagedImage, testing::ValuesIn(kDamages),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
