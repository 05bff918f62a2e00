// The capsule file a case of the scenario suite describes ({"guid", "flags", "size",
// "header_size", "image_size"}), written for a run with --capsule; every suite runner uses it.
#pragma once

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "report/names.h"
#include "scenario/scenario.h"

namespace capsule_test {

inline std::string write_capsule_case(const nlohmann::json &description, const std::string &path) {
  capsule_tool::CapsuleImage image;
  if (description.contains("guid")) image.guid = *capsule_tool::guid_from_text(description["guid"].get<std::string>());
  if (description.contains("flags")) image.flags = description["flags"].get<uint32_t>();
  if (description.contains("size")) image.size = description["size"].get<uint32_t>();
  if (description.contains("header_size")) image.header_size = description["header_size"].get<uint32_t>();
  if (description.contains("image_size")) image.image_size = description["image_size"].get<uint32_t>();
  std::vector<uint8_t> bytes = capsule_tool::capsule_image_bytes(image);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

}  // namespace capsule_test
