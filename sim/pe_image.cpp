// PE32 headers read by offset, every range checked so that it cannot wrap; only the
// relocation kinds an IA32 image needs (HIGHLOW, and ABSOLUTE padding) are accepted.
#include "sim/pe_image.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sim/names.h"

namespace capsule_sim {
namespace {

constexpr uint16_t kMachineI386 = 0x014C;
constexpr uint16_t kPe32Magic = 0x010B;
constexpr unsigned kRelocationDirectory = 5;
constexpr uint16_t kRelocationAbsolute = 0;
constexpr uint16_t kRelocationHighLow = 3;

bool fits(uint64_t offset, uint64_t length, uint64_t limit) { return !(length > limit || offset > limit - length); }

class Reader {
 public:
  explicit Reader(const std::vector<uint8_t> &file) : file_(file) {}
  uint16_t u16(uint64_t at, const char *what) const {
    need(at, 2, what);
    return static_cast<uint16_t>(file_[at] | file_[at + 1] << 8);
  }
  uint32_t u32(uint64_t at, const char *what) const {
    need(at, 4, what);
    return static_cast<uint32_t>(u16(at, what)) | static_cast<uint32_t>(u16(at + 2, what)) << 16;
  }
  void need(uint64_t at, uint64_t length, const char *what) const {
    if (!fits(at, length, file_.size())) throw ImageError(std::string("truncated: the file ends inside ") + what);
  }

 private:
  const std::vector<uint8_t> &file_;
};

}  // namespace

Pe32Image::Pe32Image(std::vector<uint8_t> file) : file_(std::move(file)) {
  Reader in(file_);
  if (in.u16(0, "the DOS header") != 0x5A4D) throw ImageError("not an image: no MZ signature");
  uint32_t pe = in.u32(0x3C, "the DOS header");
  if (in.u32(pe, "the PE signature") != 0x00004550) throw ImageError("not a PE image: no PE signature at " + hex(pe));
  uint16_t machine = in.u16(pe + 4, "the file header");
  if (machine != kMachineI386) throw ImageError("machine " + hex(machine) + " is not i386 (0x14C)");
  uint16_t section_count = in.u16(pe + 6, "the file header");
  uint16_t optional_size = in.u16(pe + 20, "the file header");
  uint64_t optional = pe + 24ull;
  in.need(optional, optional_size, "the optional header");
  uint16_t magic = in.u16(optional, "the optional header");
  if (magic != kPe32Magic) throw ImageError("optional header magic " + hex(magic) + " is not PE32 (0x10B)");
  if (optional_size < 96 + 8 * (kRelocationDirectory + 1)) throw ImageError("the optional header is too short");
  entry_point_ = in.u32(optional + 16, "the optional header");
  image_base_ = in.u32(optional + 28, "the optional header");
  image_size_ = in.u32(optional + 56, "the optional header");
  headers_size_ = in.u32(optional + 60, "the optional header");
  uint32_t directories = in.u32(optional + 92, "the optional header");
  if (headers_size_ > file_.size() || headers_size_ > image_size_)
    throw ImageError("the headers run past the file or the image");

  uint64_t table = optional + optional_size;
  in.need(table, 40ull * section_count, "the section table");
  for (uint16_t i = 0; i < section_count; ++i) {
    uint64_t at = table + 40ull * i;
    PeSection section;
    section.name.assign(reinterpret_cast<const char *>(&file_[at]),
                        strnlen(reinterpret_cast<const char *>(&file_[at]), 8));
    section.virtual_size = in.u32(at + 8, "the section table");
    section.virtual_address = in.u32(at + 12, "the section table");
    section.raw_size = in.u32(at + 16, "the section table");
    section.raw_offset = in.u32(at + 20, "the section table");
    if (!fits(section.raw_offset, section.raw_size, file_.size())) {
      throw ImageError("section " + section.name + " lies outside the file");
    }
    if (!fits(section.virtual_address, std::max(section.virtual_size, section.raw_size), image_size_)) {
      throw ImageError("section " + section.name + " lies outside the image");
    }
    sections_.push_back(section);
  }
  if (entry_point_ >= image_size_) throw ImageError("the entry point " + hex(entry_point_) + " lies outside the image");

  if (directories <= kRelocationDirectory) return;
  uint32_t relocations = in.u32(optional + 96 + 8 * kRelocationDirectory, "the data directories");
  uint32_t relocations_size = in.u32(optional + 100 + 8 * kRelocationDirectory, "the data directories");
  if (relocations_size == 0) return;
  if (!fits(relocations, relocations_size, image_size_))
    throw ImageError("the relocation table lies outside the image");
  // The table is read where its section lies in the file.
  uint64_t file_offset = 0;
  bool found = false;
  for (const PeSection &section : sections_) {
    if (relocations >= section.virtual_address &&
        fits(relocations - section.virtual_address, relocations_size, section.raw_size)) {
      file_offset = section.raw_offset + (relocations - section.virtual_address);
      found = true;
    }
  }
  if (!found) throw ImageError("the relocation table lies in no section's data");
  for (uint64_t block = 0; block < relocations_size;) {
    uint32_t page = in.u32(file_offset + block, "the relocation table");
    uint32_t block_size = in.u32(file_offset + block + 4, "the relocation table");
    if (block_size < 8 || !fits(block, block_size, relocations_size))
      throw ImageError("a relocation block has a bad size");
    for (uint64_t entry = 8; entry + 2 <= block_size; entry += 2) {
      uint16_t value = in.u16(file_offset + block + entry, "the relocation table");
      uint16_t type = value >> 12;
      uint64_t rva = static_cast<uint64_t>(page) + (value & 0x0FFF);
      if (type == kRelocationAbsolute) continue;
      if (type != kRelocationHighLow) {
        throw ImageError("relocation type " + std::to_string(type) + " at " + hex(rva) + " is not supported");
      }
      if (!fits(rva, 4, image_size_)) throw ImageError("the relocation at " + hex(rva) + " lies outside the image");
      relocations_.push_back(static_cast<uint32_t>(rva));
    }
    block += block_size;
  }
}

std::optional<uint32_t> Pe32Image::rva_of(uint64_t address) const {
  auto base = reinterpret_cast<uintptr_t>(mapping_);
  if (mapping_ == nullptr || address < base || address - base >= image_size_) return std::nullopt;
  return static_cast<uint32_t>(address - base);
}

const PeSection *Pe32Image::section_at(uint32_t rva) const {
  for (const PeSection &section : sections_) {
    if (rva >= section.virtual_address &&
        rva - section.virtual_address < std::max(section.virtual_size, section.raw_size))
      return &section;
  }
  return nullptr;
}

Pe32Image::~Pe32Image() {
  if (mapping_ != nullptr) munmap(mapping_, image_size_);
}

EFI_PEIM_ENTRY_POINT2 Pe32Image::load() {
  if (sizeof(void *) != 4)
    throw ImageError("an IA32 image runs only in the 32-bit build (build/ia32/capsule-handoff-sim)");
  if (mapping_ != nullptr) throw ImageError("the image is loaded already");
  void *mapping = mmap(nullptr, image_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) throw ImageError("cannot map " + hex(image_size_) + " bytes for the image");
  mapping_ = mapping;
  auto *image = static_cast<uint8_t *>(mapping);
  std::memcpy(image, file_.data(), headers_size_);
  for (const PeSection &section : sections_) {
    std::memcpy(image + section.virtual_address, file_.data() + section.raw_offset, section.raw_size);
  }
  auto base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(image));
  for (uint32_t rva : relocations_) {
    uint32_t field;
    std::memcpy(&field, image + rva, sizeof field);
    field += base - image_base_;
    std::memcpy(image + rva, &field, sizeof field);
  }
  if (mprotect(image, image_size_, PROT_READ | PROT_EXEC) != 0) throw ImageError("cannot make the image executable");
  return reinterpret_cast<EFI_PEIM_ENTRY_POINT2>(image + entry_point_);
}

}  // namespace capsule_sim
