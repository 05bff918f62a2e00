// Byte images of the records a scenario places in memory.
#include "scenario/scenario.h"

#include <algorithm>
#include <cstring>

namespace capsule_tool {
namespace {

void put32(std::vector<uint8_t> &bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

void append64(std::vector<uint8_t> &bytes, uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

std::vector<uint8_t> capsule_image_bytes(const CapsuleImage &image) {
  std::vector<uint8_t> bytes(image.size);
  // The payload is a pattern that differs from byte to byte, so a copy that is short,
  // shifted or from the wrong place shows. It repeats every 256 bytes: written once, then
  // copied on in doubling steps.
  size_t written = std::min<size_t>(bytes.size(), 256);
  for (size_t i = 0; i < written; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 0x5A);
  while (written < bytes.size()) {
    size_t step = std::min(written, bytes.size() - written);
    std::memcpy(bytes.data() + written, bytes.data(), step);
    written += step;
  }
  std::vector<uint8_t> header(sizeof(EFI_CAPSULE_HEADER));
  std::memcpy(header.data(), &image.guid, sizeof image.guid);
  put32(header, offsetof(EFI_CAPSULE_HEADER, HeaderSize), image.header_size.value_or(sizeof(EFI_CAPSULE_HEADER)));
  put32(header, offsetof(EFI_CAPSULE_HEADER, Flags), image.flags);
  put32(header, offsetof(EFI_CAPSULE_HEADER, CapsuleImageSize), image.image_size.value_or(image.size));
  if (!bytes.empty()) std::memcpy(bytes.data(), header.data(), std::min(bytes.size(), header.size()));
  return bytes;
}

std::vector<uint8_t> descriptor_bytes(const std::vector<Descriptor> &descriptors) {
  std::vector<uint8_t> bytes;
  bytes.reserve(descriptors.size() * sizeof(EFI_CAPSULE_BLOCK_DESCRIPTOR));
  for (const Descriptor &descriptor : descriptors) {
    append64(bytes, descriptor.length);
    append64(bytes, descriptor.address);
  }
  return bytes;
}

std::vector<uint8_t> region_bytes(const MemoryRegion &region) {
  if (const auto *raw = std::get_if<std::vector<uint8_t>>(&region.content)) return *raw;
  if (const auto *descriptors = std::get_if<std::vector<Descriptor>>(&region.content)) {
    return descriptor_bytes(*descriptors);
  }
  return capsule_image_bytes(std::get<CapsuleImage>(region.content));
}

std::vector<uint8_t> update_variable(uint64_t first_descriptor) {
  std::vector<uint8_t> bytes;
  append64(bytes, first_descriptor);
  return bytes;
}

}  // namespace capsule_tool
