// A loader for the module's IA32 PE32 image: it reads it with the flash readers' PE/COFF
// reader, maps the sections, applies the base relocations and hands back the entry point. A
// damaged image is refused with one line that says what is wrong and where, and never run.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pei/pei_services.h"

namespace capsule_sim {

struct ImageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct PeSection {
  std::string name;
  uint32_t virtual_address = 0;
  uint32_t virtual_size = 0;
  uint32_t raw_offset = 0;
  uint32_t raw_size = 0;
};

class Pe32Image {
 public:
  // Checks everything a load relies on; throws ImageError.
  explicit Pe32Image(std::vector<uint8_t> file);
  ~Pe32Image();
  Pe32Image(const Pe32Image &) = delete;
  Pe32Image &operator=(const Pe32Image &) = delete;

  // Maps and relocates the image, then returns its entry point. Only a 32-bit process can
  // call it; elsewhere it throws ImageError.
  EFI_PEIM_ENTRY_POINT2 load();

  uint32_t image_base() const { return image_base_; }
  uint32_t entry_point() const { return entry_point_; }
  const std::vector<PeSection> &sections() const { return sections_; }
  size_t relocation_count() const { return relocations_.size(); }
  const std::vector<uint32_t> &relocations() const { return relocations_; }
  // Where the loaded image lies in the process (0 before load), and its size.
  uint64_t mapped_address() const { return reinterpret_cast<uintptr_t>(mapping_); }
  uint32_t image_size() const { return image_size_; }
  // Where a process address lies in the loaded image, as an offset from its start (RVA);
  // none before load or outside the image.
  std::optional<uint32_t> rva_of(uint64_t address) const;
  // The section that holds an RVA, or none (the headers, or a gap).
  const PeSection *section_at(uint32_t rva) const;

 private:
  std::vector<uint8_t> file_;
  uint32_t image_base_ = 0;
  uint32_t image_size_ = 0;
  uint32_t headers_size_ = 0;
  uint32_t entry_point_ = 0;
  std::vector<PeSection> sections_;
  std::vector<uint32_t> relocations_;  // RVAs of 32-bit fields to adjust
  void *mapping_ = nullptr;
};

}  // namespace capsule_sim
