// What a run on the emulated PC left in memory, read after QEMU has ended from the file that
// was its RAM (RunOptions::memory_file): an address as the test firmware's CPU resolved it,
// through the page tables the last boot left (PAE paging, the page-directory-pointer table
// where the harness keeps it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace capsule_machine {

// The `length` bytes at `address`; nothing when a page of them was not present or its frame
// lies outside the file. Throws std::runtime_error when the file cannot be read.
std::optional<std::vector<uint8_t>> read_guest_memory(const std::string &memory_file, uint32_t address,
                                                      uint32_t length);

}  // namespace capsule_machine
