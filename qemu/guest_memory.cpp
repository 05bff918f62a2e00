// The page walk of 32-bit paging over the RAM file: the directory entry, the table entry, the
// frame; a 4 MiB page where the directory entry says so.
#include "qemu/guest_memory.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "machine/memory_layout.h"

namespace capsule_machine {
namespace {

constexpr uint32_t kPresent = 0x1;
constexpr uint32_t kLargePage = 0x80;
constexpr uint32_t kPage = 0x1000;

class RamFile {
 public:
  explicit RamFile(const std::string &path) : in_(path, std::ios::binary) {
    if (!in_) throw std::runtime_error(path + ": the emulated PC's memory cannot be read");
    in_.seekg(0, std::ios::end);
    size_ = static_cast<uint64_t>(in_.tellg());
  }
  // Could the bytes lie past the end of RAM? Then they are not there to read.
  bool read(uint64_t physical, void *into, uint32_t length) {
    if (length > size_ || physical > size_ - length) return false;
    in_.seekg(static_cast<std::streamoff>(physical));
    return static_cast<bool>(in_.read(static_cast<char *>(into), length));
  }
  std::optional<uint32_t> word(uint64_t physical) {
    uint8_t bytes[4];
    if (!read(physical, bytes, sizeof bytes)) return std::nullopt;
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
  }

 private:
  std::ifstream in_;
  uint64_t size_ = 0;
};

// The frame address of `page`'s first byte, as the CPU resolves it.
std::optional<uint64_t> frame_of(RamFile &ram, uint32_t page) {
  auto directory_entry = ram.word(MACHINE_PAGE_DIRECTORY + (page >> 22) * 4);
  if (!directory_entry || (*directory_entry & kPresent) == 0) return std::nullopt;
  if ((*directory_entry & kLargePage) != 0) return uint64_t{*directory_entry & 0xFFC00000u} + (page & 0x003FF000u);
  auto table_entry = ram.word(uint64_t{*directory_entry & 0xFFFFF000u} + ((page >> 12) & 0x3FF) * 4);
  if (!table_entry || (*table_entry & kPresent) == 0) return std::nullopt;
  return uint64_t{*table_entry & 0xFFFFF000u};
}

}  // namespace

std::optional<std::vector<uint8_t>> read_guest_memory(const std::string &memory_file, uint32_t address,
                                                      uint32_t length) {
  // Could the range wrap past 4 GiB? Then it is not memory a run left.
  if (length > 0xFFFFFFFFu - address + 1ull) return std::nullopt;
  RamFile ram(memory_file);
  std::vector<uint8_t> bytes(length);
  uint32_t done = 0;
  while (done < length) {
    uint32_t at = address + done;
    uint32_t in_page = std::min(length - done, kPage - (at % kPage));
    auto frame = frame_of(ram, at & ~(kPage - 1));
    if (!frame || !ram.read(*frame + at % kPage, bytes.data() + done, in_page)) return std::nullopt;
    done += in_page;
  }
  return bytes;
}

}  // namespace capsule_machine
