// The capsule as HandleCapsule received it, read from a RAM file laid out by hand as the test
// firmware leaves it: the page-directory-pointer table and the first GiB's directory where the
// harness keeps them, a page table in a frame of its own, the capsule's pages in frames out of
// order and marked no-execute, so that a walk that took the address as the frame, the pages as
// adjacent, or bit 63 as part of the frame, reads the wrong bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "machine/memory_layout.h"
#include "qemu/guest_memory.h"
#include "qemu/handed_over_content.h"
#include "qemu/scratch_files.h"
#include "scenario/application_names.h"

namespace {

constexpr uint32_t kTable = 0x00200000;      // the page table's frame
constexpr uint32_t kCapsule = 0x1FFFE000;    // where the hand-off points: two pages
constexpr uint32_t kFrames[2] = {0x00305000, 0x00301000};  // their frames, the second below the first
constexpr uint32_t kRamSize = MACHINE_PAGE_DIRECTORIES + 0x1000;
constexpr uint64_t kUserWritable = 0x7;  // present, writable, user
constexpr uint64_t kNoExecute = 1ull << 63;

void put_word(std::vector<uint8_t> &ram, uint32_t at, uint64_t value, int bytes = 4) {
  for (int index = 0; index < bytes; ++index) ram[at + index] = static_cast<uint8_t>(value >> (8 * index));
}

void put_entry(std::vector<uint8_t> &ram, uint32_t at, uint64_t value) { put_word(ram, at, value, 8); }

uint32_t table_entry(uint32_t address) { return kTable + ((address >> 12) & 0x1FF) * 8; }

struct RamFile {
  std::vector<uint8_t> ram = std::vector<uint8_t>(kRamSize);
  std::vector<uint8_t> capsule = std::vector<uint8_t>(0x1800);
  capsule_machine::ScratchDirectory scratch{"capsule-test"};
  std::string path = scratch.file("handed-over-ram.bin");

  RamFile() {
    for (size_t index = 0; index < capsule.size(); ++index) capsule[index] = static_cast<uint8_t>(index * 7 + 3);
    put_word(capsule, 24, static_cast<uint32_t>(capsule.size()));  // CapsuleImageSize
    put_entry(ram, MACHINE_PAGE_DIRECTORY_POINTERS + (kCapsule >> 30) * 8, MACHINE_PAGE_DIRECTORIES | 0x1);
    put_entry(ram, MACHINE_PAGE_DIRECTORIES + ((kCapsule >> 21) & 0x1FF) * 8, kTable | kUserWritable);
    for (uint32_t page = 0; page < 2; ++page) {
      put_entry(ram, table_entry(kCapsule + page * 0x1000), kFrames[page] | kNoExecute | kUserWritable);
      size_t length = std::min<size_t>(0x1000, capsule.size() - page * 0x1000);
      std::copy_n(capsule.begin() + page * 0x1000, length, ram.begin() + kFrames[page]);
    }
  }
  // Sparse, as QEMU's is: only the pages that hold something are written.
  void write() const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (size_t page = 0; page < ram.size(); page += 0x1000) {
      if (std::all_of(ram.begin() + page, ram.begin() + page + 0x1000, [](uint8_t byte) { return byte == 0; })) continue;
      out.seekp(static_cast<std::streamoff>(page));
      out.write(reinterpret_cast<const char *>(ram.data() + page), 0x1000);
    }
    out.close();
    std::filesystem::resize_file(path, ram.size());
  }
};

capsule_sim::RunTrace handed_over_at(uint32_t address) {
  capsule_sim::ServiceCall call;
  call.ppi = capsule_tool::handle_capsule_function();
  call.arguments.push_back(capsule_sim::CallValue::address(capsule_sim::Field::Data, address));
  call.pointed_at.push_back(capsule_sim::GuidBytes{});
  capsule_sim::RunTrace record;
  record.calls.push_back(call);
  return record;
}

TEST(HandedOverContent, ReadThroughThePageTablesTheRunLeft) {
  RamFile file;
  std::vector<uint8_t> other = file.capsule;
  other.back() ^= 1;
  struct Case {
    const char *what;
    uint32_t unmap;  // a page of the capsule left not present, or 0
    bool change_last_byte;
    bool header_read;
    bool digest_read;
    bool equal;
  } cases[] = {
      {"the file's bytes", 0, false, true, true, true},
      {"one byte changed in the second page", 0, true, true, true, false},
      {"the second page not present", kCapsule + 0x1000, false, true, false, false},
      {"the header's page not present", kCapsule, false, false, false, false},
  };
  for (const Case &c : cases) {
    RamFile ram;
    if (c.change_last_byte) ram.ram[kFrames[1] + 0x7FF] ^= 1;
    if (c.unmap != 0) put_entry(ram.ram, table_entry(c.unmap), 0);
    ram.write();
    auto content = capsule_machine::handed_over_content(handed_over_at(kCapsule), ram.path, ram.capsule);
    ASSERT_TRUE(content) << c.what;
    EXPECT_EQ(content->address, kCapsule) << c.what;
    EXPECT_EQ(content->image_size.has_value(), c.header_read) << c.what;
    if (c.header_read) {
      EXPECT_EQ(*content->image_size, ram.capsule.size()) << c.what;
    }
    EXPECT_EQ(content->digest.has_value(), c.digest_read) << c.what;
    EXPECT_EQ(content->file_digest, capsule_machine::sha256(ram.capsule)) << c.what;
    EXPECT_EQ(content->equal(), c.equal) << c.what;
    if (c.change_last_byte) {
      EXPECT_EQ(content->digest, capsule_machine::sha256(other)) << c.what;
    }
  }
  // No hand-off: nothing to prove; a range that wraps past 4 GiB, or that no table maps, does not read.
  file.write();
  EXPECT_FALSE(capsule_machine::handed_over_content({}, file.path, file.capsule));
  EXPECT_FALSE(capsule_machine::read_guest_memory(file.path, 0xFFFFF000, 0x2000));
  EXPECT_FALSE(capsule_machine::read_guest_memory(file.path, MACHINE_PAGE_DIRECTORIES + 0x1000, 4));
}

}  // namespace
