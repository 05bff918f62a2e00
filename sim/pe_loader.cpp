// The PE32 is read by the flash readers' PE/COFF reader (flash/pe_coff_reader), the one reader of
// headers, sections and relocations: what it refuses is refused here in its words, and what
// it reads is loaded. Only what a run in this process needs beyond that is checked here.
#include "sim/pe_loader.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "flash/pe_coff_reader.h"
#include "sim/flash_contents.h"
#include "sim/guid_and_hex.h"

namespace capsule_sim {
namespace {

constexpr uint16_t kMachineI386 = 0x014C;

void check(FLASH_RESULT result) {
  if (FlashFailed(result)) throw ImageError(FlashInputError(result).what());
}

}  // namespace

Pe32Image::Pe32Image(std::vector<uint8_t> file) : file_(std::move(file)) {
  PE_COFF_IMAGE image;
  check(ReadPe32Image(flash_view(file_), &image));
  if (image.Machine != kMachineI386) throw ImageError("machine " + hex(image.Machine) + " is not i386 (0x14C)");
  entry_point_ = image.AddressOfEntryPoint;
  image_base_ = static_cast<uint32_t>(image.ImageBase);
  image_size_ = image.SizeOfImage;
  // The headers the reader read, up to the end of the section table, are loaded with the image.
  headers_size_ = image.SectionTableOffset + image.NumberOfSections * sizeof(EFI_IMAGE_SECTION_HEADER);
  if (headers_size_ > image_size_) throw ImageError("the headers run past SizeOfImage " + hex(image_size_));
  for (UINT32 index = 0; index < image.NumberOfSections; ++index) {
    IMAGE_SECTION read;
    ReadImageSection(&image, index, &read);
    const char *name = reinterpret_cast<const char *>(read.Name);
    sections_.push_back({std::string(name, strnlen(name, 8)), read.VirtualAddress, read.VirtualSize, read.RawOffset,
                         read.SizeOfRawData});
  }
  BASE_RELOCATION_CURSOR cursor = {0, 0};
  BASE_RELOCATION relocation;
  FLASH_RESULT result;
  while ((result = NextBaseRelocation(&image, &cursor, &relocation)).Problem == FlashOk) {
    // The reader found the field in the file; loaded, it must lie in the image too.
    if (image_size_ < 4 || relocation.Rva > image_size_ - 4)
      throw ImageError("the relocation at " + hex(relocation.Rva) + " lies past SizeOfImage " + hex(image_size_));
    relocations_.push_back(relocation.Rva);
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
