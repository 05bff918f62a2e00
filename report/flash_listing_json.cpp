// The --inspect listing as JSON, record by record as the listing in words walks them, in the
// report's one encoding: offsets, addresses, sizes, types, attributes and states as "0x..."
// strings, counts as numbers, GUIDs in their text form, what does not apply null.
#include "report/flash_listing_json.h"

#include <cstdio>
#include <string>
#include <vector>

#include "flash/flash_view.h"
#include "flash/pe_coff_reader.h"
#include "records/ffs.h"
#include "records/firmware_volume.h"
#include "records/variable_store.h"
#include "report/flash_report.h"
#include "scenario/application_names.h"

namespace capsule_tool {
namespace {

using capsule_sim::hex32;
using json = nlohmann::ordered_json;

std::string ascii(const std::u16string &text) {
  std::string out;
  for (char16_t c : text) out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  return out;
}

std::string bytes_hex(const std::vector<uint8_t> &data) {
  std::string out;
  char pair[3];
  for (uint8_t byte : data) {
    std::snprintf(pair, sizeof pair, "%02X", byte);
    out += pair;
  }
  return out;
}

// A GUID as text, and the name this project knows it by, when it has one.
json guid_json(const EFI_GUID &guid) {
  std::string text = capsule_sim::guid_text(guid);
  std::string name = guid_display(guid);
  return {{"guid", text}, {"name", name == text ? json(nullptr) : json(name)}};
}

class JsonListing {
 public:
  explicit JsonListing(std::optional<uint64_t> base) : base_(base) {}

  // Where a record lies: its offset in the file and, with a base, its address.
  void place(json &record, uint32_t offset) const {
    record["offset"] = hex32(offset);
    record["address"] = base_ ? json(hex32(*base_ + offset)) : json(nullptr);
  }

  json volume(const capsule_sim::VolumeInfo &volume) {
    json out;
    place(out, volume.offset);
    out["FileSystemGuid"] = guid_json(volume.file_system);
    out["FvLength"] = hex32(volume.length);
    out["Attributes"] = hex32(volume.attributes);
    out["erase_polarity"] = (volume.attributes & EFI_FVB2_ERASE_POLARITY) != 0 ? 1 : 0;
    out["HeaderLength"] = hex32(volume.header_length);
    out["BlockMap"] = {{"NumBlocks", volume.blocks}, {"Length", hex32(volume.block_size)}};
    out["FvName"] = volume.name ? guid_json(*volume.name) : json(nullptr);
    out["store"] = volume.store ? store(*volume.store) : json(nullptr);
    json files = json::array();
    for (const capsule_sim::FileInfo &entry : volume.files) files.push_back(file(entry));
    out["files"] = files;
    return out;
  }

  json descriptor(const capsule_sim::DescriptorInfo &descriptor) {
    json regions = json::array();
    for (const capsule_sim::RegionInfo &region : descriptor.regions) {
      json entry = {{"index", region.index},
                    {"name", region_name(region.index)},
                    {"FLREG", hex32(region.register_value)},
                    {"in_use", region.in_use}};
      entry["offset"] = region.in_use ? json(hex32(region.offset)) : json(nullptr);
      entry["address"] = region.in_use && base_ ? json(hex32(*base_ + region.offset)) : json(nullptr);
      entry["size"] = region.in_use ? json(hex32(region.size)) : json(nullptr);
      regions.push_back(entry);
    }
    json out = {{"signature_offset", hex32(descriptor.signature_offset)},
                {"FLMAP0", hex32(descriptor.flmap0)},
                {"FRBA", hex32(descriptor.region_section)},
                {"NR", descriptor.region_count},
                {"regions", regions}};
    return out;
  }

  json store(const capsule_sim::StoreInfo &store) {
    json out;
    place(out, store.offset);
    out["Signature"] = guid_json(EFI_AUTHENTICATED_VARIABLE_GUID);
    out["Size"] = hex32(store.size);
    json variables = json::array();
    for (const capsule_sim::VariableInfo &variable : store.variables) {
      json entry;
      place(entry, variable.offset);
      entry["Name"] = ascii(variable.name);
      entry["VendorGuid"] = guid_json(variable.vendor);
      entry["Attributes"] = hex32(variable.attributes);
      entry["State"] = hex32(variable.state);
      entry["state_name"] = variable_state_name(variable.state);
      entry["live"] = variable.live;
      entry["DataSize"] = hex32(variable.data.size());
      entry["Data"] = bytes_hex(variable.data);
      variables.push_back(entry);
    }
    out["variables"] = variables;
    out["stopped"] = nullptr;
    if (store.stopped) {
      json stop;
      place(stop, store.stopped->Offset);
      stop["problem"] = FlashProblemText(store.stopped->Problem);
      out["stopped"] = stop;
      problem(store.stopped->Offset, std::string("the variable store's walk stops: ") +
                                         FlashProblemText(store.stopped->Problem));
    }
    return out;
  }

  json file(const capsule_sim::FileInfo &file) {
    json out;
    place(out, file.offset);
    out["Name"] = guid_json(file.name);
    out["Type"] = hex32(file.type);
    out["type_name"] = file_type_name(file.type);
    out["Attributes"] = hex32(file.attributes);
    out["Size"] = hex32(file.size);
    out["State"] = hex32(file.state);
    out["state_name"] = file_state_name(file.state_bits);
    out["live"] = file.live;
    json sections = json::array();
    for (const capsule_sim::SectionInfo &entry : file.sections) sections.push_back(section(entry));
    out["sections"] = sections;
    json a_priori = json::array();
    for (const EFI_GUID &name : file.a_priori) a_priori.push_back(guid_json(name));
    out["a_priori"] = a_priori;
    return out;
  }

  json section(const capsule_sim::SectionInfo &section) {
    json out;
    place(out, section.offset);
    out["Type"] = hex32(section.type);
    out["type_name"] = section_type_name(section.type);
    out["Size"] = hex32(section.size);
    out["dependency"] = section.type == EFI_SECTION_PEI_DEPEX ? expression_json(section.dependency) : json(nullptr);
    bool has_text = section.type == EFI_SECTION_USER_INTERFACE || section.type == EFI_SECTION_VERSION;
    out["text"] = has_text ? json(ascii(section.text)) : json(nullptr);
    out["BuildNumber"] = section.type == EFI_SECTION_VERSION ? json(section.build_number) : json(nullptr);
    out["image"] = section.image ? image(*section.image) : json(nullptr);
    return out;
  }

  json image(const capsule_sim::ImageInfo &image) {
    json out;
    out["format"] = image.te ? "TE" : "PE32";
    place(out, image.offset);
    out["header_offset"] = hex32(image.header_offset);
    out["Machine"] = hex32(image.machine);
    out["NumberOfSections"] = image.sections.size();
    out["Subsystem"] = hex32(image.subsystem);
    out["StrippedSize"] = image.te ? json(hex32(image.stripped_size)) : json(nullptr);
    out["AddressOfEntryPoint"] = hex32(image.address_of_entry_point);
    out["BaseOfCode"] = hex32(image.base_of_code);
    out["ImageBase"] = hex32(image.image_base);
    out["SizeOfImage"] = hex32(image.size_of_image);
    out["DataDirectory"] = {
        {"BASERELOC", {{"VirtualAddress", hex32(image.relocations.VirtualAddress)}, {"Size", hex32(image.relocations.Size)}}},
        {"DEBUG", {{"VirtualAddress", hex32(image.debug.VirtualAddress)}, {"Size", hex32(image.debug.Size)}}}};
    out["highlow_fixups"] = image.relocation_count;
    json sections = json::array();
    for (const capsule_sim::ImageSectionInfo &section : image.sections) {
      json entry = {{"Name", section.name},
                    {"VirtualAddress", hex32(section.virtual_address)},
                    {"VirtualSize", hex32(section.virtual_size)},
                    {"SizeOfRawData", hex32(section.raw_size)},
                    {"Characteristics", hex32(section.characteristics)}};
      json raw;
      place(raw, section.raw_offset);
      entry["raw_data"] = raw;
      sections.push_back(entry);
    }
    out["sections"] = sections;
    out["in_place"] = image.te && base_ ? in_place(image) : json(nullptr);
    return out;
  }

  void problem(uint32_t offset, const std::string &text) {
    json entry;
    place(entry, offset);
    entry["problem"] = text;
    problems_.push_back(entry);
  }

  json problems() const { return problems_; }

 private:
  // Whether a TE image runs in place where it lies, and the base it would need.
  json in_place(const capsule_sim::ImageInfo &image) {
    uint64_t header = *base_ + image.offset;
    uint64_t needed = TeImageBaseFor(header, image.stripped_size);
    bool runs = image.sections_in_place && image.image_base == needed;
    json out = {{"runs", runs}, {"header_address", hex32(header)}, {"needed_image_base", hex32(needed)}};
    if (!image.sections_in_place) {
      problem(image.offset, "the TE image cannot run in place: its sections do not lie in the file as in memory");
    } else if (!runs) {
      problem(image.offset, "the TE image cannot run in place where it lies: ImageBase " + hex32(image.image_base) +
                                ", but its header at " + hex32(header) + " needs ImageBase " + hex32(needed));
    }
    return out;
  }

  std::optional<uint64_t> base_;
  json problems_ = json::array();
};

const char *kind_name(capsule_sim::FlashKind kind) {
  switch (kind) {
    case capsule_sim::FlashKind::Image:
      return "flash_image";
    case capsule_sim::FlashKind::FfsFile:
      return "ffs_file";
    case capsule_sim::FlashKind::TeImage:
      return "te_image";
    case capsule_sim::FlashKind::Pe32Image:
      return "pe32_image";
    case capsule_sim::FlashKind::VariableStore:
      return "variable_store";
  }
  return "?";
}

const char *note_kind_name(capsule_sim::FlashNoteKind kind) {
  switch (kind) {
    case capsule_sim::FlashNoteKind::Skipped:
      return "skipped";
    case capsule_sim::FlashNoteKind::NotAVolume:
      return "not_a_volume";
    case capsule_sim::FlashNoteKind::Unaligned:
      return "unaligned";
    case capsule_sim::FlashNoteKind::SetAside:
      return "set_aside";
  }
  return "?";
}

}  // namespace

json inspect_json(const capsule_sim::FlashContents &contents, std::optional<uint64_t> base) {
  bool image = contents.kind == capsule_sim::FlashKind::Image;
  JsonListing listing(image ? base : std::nullopt);
  json out;
  out["listing_version"] = kJsonListingVersion;
  out["kind"] = kind_name(contents.kind);
  out["size"] = hex32(contents.size);
  out["base"] = image && base ? json(hex32(*base)) : json(nullptr);
  out["descriptor"] = contents.descriptor ? listing.descriptor(*contents.descriptor) : json(nullptr);
  json notes = json::array();
  for (const capsule_sim::FlashNote &note : contents.notes) {
    json entry;
    listing.place(entry, note.offset);
    entry["length"] = hex32(note.length);
    entry["kind"] = note_kind_name(note.kind);
    entry["text"] = note.text;
    notes.push_back(entry);
  }
  out["notes"] = notes;
  json volumes = json::array();
  for (const capsule_sim::VolumeInfo &volume : contents.volumes) volumes.push_back(listing.volume(volume));
  out["volumes"] = volumes;
  out["file"] = contents.file ? listing.file(*contents.file) : json(nullptr);
  out["image"] = contents.image ? listing.image(*contents.image) : json(nullptr);
  out["store"] = contents.store ? listing.store(*contents.store) : json(nullptr);
  out["problems"] = listing.problems();
  return out;
}

}  // namespace capsule_tool
