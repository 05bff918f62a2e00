// The page walk of PAE paging (Intel SDM, vol. 3A, 4.4) over the RAM file: the pointer-table
// entry (address bits 31:30), the directory entry (29:21), the table entry (20:12), each 64
// bits with the present bit 0 and the next frame in bits 51:12; a 2 MiB page where the
// directory entry's bit 7 says so.
#include "qemu/guest_memory.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "machine/memory_layout.h"

namespace capsule_machine {
namespace {

constexpr uint64_t kPresent = 0x1;
constexpr uint64_t kLargePage = 0x80;
constexpr uint64_t kFrame = 0x000FFFFFFFFFF000ull;
constexpr uint64_t kLargeFrame = 0x000FFFFFFFE00000ull;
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
  // A present entry of a paging structure, or nothing.
  std::optional<uint64_t> entry(uint64_t physical) {
    uint8_t bytes[8];
    if (!read(physical, bytes, sizeof bytes)) return std::nullopt;
    uint64_t value = 0;
    for (int index = 7; index >= 0; --index) value = value << 8 | bytes[index];
    if ((value & kPresent) == 0) return std::nullopt;
    return value;
  }

 private:
  std::ifstream in_;
  uint64_t size_ = 0;
};

// The frame address of `page`'s first byte, as the CPU resolves it.
std::optional<uint64_t> frame_of(RamFile &ram, uint32_t page) {
  auto pointer = ram.entry(MACHINE_PAGE_DIRECTORY_POINTERS + uint64_t{page >> 30} * 8);
  if (!pointer) return std::nullopt;
  auto directory = ram.entry((*pointer & kFrame) + uint64_t{(page >> 21) & 0x1FF} * 8);
  if (!directory) return std::nullopt;
  if ((*directory & kLargePage) != 0) return (*directory & kLargeFrame) + (page & 0x001FF000u);
  auto table = ram.entry((*directory & kFrame) + uint64_t{(page >> 12) & 0x1FF} * 8);
  if (!table) return std::nullopt;
  return *table & kFrame;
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
