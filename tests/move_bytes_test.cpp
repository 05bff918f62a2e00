// The Foundation's own copy and fill against the byte loop they replace: every overlap, both
// directions, every offset of either end in a word and lengths across a few words, with the
// bytes around each range left as they were.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "foundation/foundation.h"

namespace {

constexpr size_t kArea = 224;
// Offsets past two words on the 64-bit host, so both ends take every place in a word and
// either may lead; lengths from nothing past two runs of eight 64-bit words.
constexpr size_t kOffsets = 20;
constexpr size_t kLongest = 176;

std::vector<uint8_t> pattern() {
  std::vector<uint8_t> area(kArea);
  for (size_t index = 0; index < kArea; ++index) area[index] = static_cast<uint8_t>(index * 37 + 11);
  return area;
}

// What a copy through a buffer leaves: the bytes the byte loop writes.
std::vector<uint8_t> moved_by_bytes(std::vector<uint8_t> area, size_t to, size_t from, size_t length) {
  std::vector<uint8_t> through(area.begin() + static_cast<long>(from), area.begin() + static_cast<long>(from + length));
  for (size_t index = 0; index < length; ++index) area[to + index] = through[index];
  return area;
}

TEST(FoundationMoveBytes, LeavesTheByteLoopsBytesForEveryOverlapAndAlignment) {
  // A word-aligned area, so that the offsets below are offsets in a word.
  alignas(16) uint8_t area[kArea];
  for (size_t to = 0; to < kOffsets; ++to) {
    for (size_t from = 0; from < kOffsets; ++from) {
      for (size_t length = 0; length <= kLongest; ++length) {
        std::vector<uint8_t> start = pattern();
        std::copy(start.begin(), start.end(), area);
        PeiFoundationMoveBytes(area + to, area + from, length);
        std::vector<uint8_t> expected = moved_by_bytes(start, to, from, length);
        ASSERT_EQ(std::vector<uint8_t>(area, area + kArea), expected)
            << "to +" << to << ", from +" << from << ", " << length << " bytes";
      }
    }
  }
}

TEST(FoundationMoveBytes, CopiesBetweenSeparateAreasAtAnyOffset) {
  alignas(16) uint8_t source[kArea];
  alignas(16) uint8_t destination[kArea];
  std::vector<uint8_t> start = pattern();
  std::copy(start.begin(), start.end(), source);
  for (size_t to = 0; to < kOffsets; ++to) {
    for (size_t from = 0; from < kOffsets; ++from) {
      for (size_t length = 0; length <= kLongest; ++length) {
        std::fill(destination, destination + kArea, 0xEE);
        PeiFoundationMoveBytes(destination + to, source + from, length);
        std::vector<uint8_t> expected(kArea, 0xEE);
        std::copy(start.begin() + static_cast<long>(from), start.begin() + static_cast<long>(from + length),
                  expected.begin() + static_cast<long>(to));
        ASSERT_EQ(std::vector<uint8_t>(destination, destination + kArea), expected)
            << "to +" << to << ", from +" << from << ", " << length << " bytes";
        ASSERT_EQ(std::vector<uint8_t>(source, source + kArea), start);
      }
    }
  }
}

TEST(FoundationFillBytes, WritesTheByteOverExactlyTheRange) {
  alignas(16) uint8_t area[kArea];
  for (uint8_t value : {uint8_t{0x00}, uint8_t{0x01}, uint8_t{0xA5}, uint8_t{0xFF}}) {
    for (size_t to = 0; to < kOffsets; ++to) {
      for (size_t length = 0; length <= kLongest; ++length) {
        std::vector<uint8_t> expected = pattern();
        std::copy(expected.begin(), expected.end(), area);
        PeiFoundationFillBytes(area + to, length, value);
        std::fill(expected.begin() + static_cast<long>(to), expected.begin() + static_cast<long>(to + length), value);
        ASSERT_EQ(std::vector<uint8_t>(area, area + kArea), expected)
            << "at +" << to << ", " << length << " bytes of " << int{value};
      }
    }
  }
}

}  // namespace
