// Reading a scenario strictly: every key known, every number in range, every region below
// 4 GiB, so that a bad file is turned away with one line instead of a surprising run.
#include "scenario/scenario_json.h"

#include <cstdio>
#include <iterator>
#include <limits>
#include <map>

#include "records/base_types.h"
#include "records/hob.h"
#include "report/names.h"
#include "sim/platform.h"
#include "scenario/application_names.h"
#include "scenario/messages.h"
#include "scenario/numbers.h"

namespace capsule_tool {
namespace {

using json = nlohmann::json;
using capsule_tool::Scenario;

// Bounds what a scenario may make the simulator place, so that no file can exhaust it.
constexpr uint64_t kMaxPlacedBytes = 256ull << 20;

[[noreturn]] void fail(const std::string &where, const std::string &what) { throw ScenarioError(where, what); }

std::string key(const std::string &path, const std::string &name) {
  return path.empty() ? shown(name) : path + "." + shown(name);
}
std::string index(const std::string &path, size_t i) { return path + "[" + std::to_string(i) + "]"; }

uint64_t number(const json &value, const std::string &where, uint64_t max = std::numeric_limits<uint64_t>::max()) {
  std::string problem;
  std::optional<uint64_t> result;
  if (value.is_number_unsigned()) {
    result = value.get<uint64_t>();
    if (*result > max) fail(where, std::to_string(*result) + " is larger than " + capsule_sim::hex(max));
  } else if (value.is_number_integer()) {
    fail(where, "a number must not be negative");
  } else if (value.is_string()) {
    result = parse_number(value.get_ref<const std::string &>(), max, problem);
  } else {
    fail(where, "expected a number, or a string holding one (\"0x...\")");
  }
  if (!result) fail(where, problem);
  return *result;
}

bool boolean(const json &value, const std::string &where) {
  if (!value.is_boolean()) fail(where, "expected true or false");
  return value.get<bool>();
}

EFI_STATUS status(const json &value, const std::string &where) {
  if (value.is_string()) {
    if (auto parsed = parse_status_text(value.get<std::string>())) return *parsed;
    fail(where, "unknown status " + in_quotes(value.get<std::string>()));
  }
  return static_cast<EFI_STATUS>(number(value, where, 0xFFFFFFFF));
}

// A boot mode is a name, as --boot-mode takes it ("BOOT_ON_FLASH_UPDATE"), or a number.
EFI_BOOT_MODE boot_mode(const json &value, const std::string &where) {
  if (value.is_string()) {
    const std::string &text = value.get_ref<const std::string &>();
    if (auto named = capsule_tool::boot_mode_from_name(text)) return *named;
    if (text.empty() || text[0] < '0' || text[0] > '9') {
      fail(where, "unknown boot mode " + in_quotes(text) + "; a boot mode is a number such as \"0x12\", or a name");
    }
  }
  return static_cast<EFI_BOOT_MODE>(number(value, where, 0xFFFFFFFF));
}

std::vector<uint8_t> hex_bytes(const json &value, const std::string &where) {
  if (!value.is_string()) fail(where, "expected a string of hex digits");
  std::string digits;
  for (char c : value.get<std::string>()) {
    if (c == ' ' || c == '\n' || c == '\t') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      fail(where, in_quotes(std::string(1, c)) + " is not a hex digit");
    digits += c;
  }
  if (digits.size() % 2 != 0) fail(where, "an odd number of hex digits");
  if (digits.size() / 2 > kMaxPlacedBytes) fail(where, "more bytes than the simulator places");
  std::vector<uint8_t> bytes(digits.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<uint8_t>(std::stoul(digits.substr(2 * i, 2), nullptr, 16));
  return bytes;
}

void only_keys(const json &object, const std::string &where, std::initializer_list<const char *> known) {
  if (!object.is_object()) fail(where.empty() ? "top level" : where, "expected an object");
  for (const auto &[name, value] : object.items()) {
    bool found = false;
    for (const char *k : known) found = found || name == k;
    if (!found) fail(key(where, name), "unknown key");
  }
}

const json *find(const json &object, const char *name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

capsule_tool::CapsuleImage capsule(const json &value, const std::string &where) {
  only_keys(value, where, {"guid", "flags", "size", "header_size", "image_size"});
  capsule_tool::CapsuleImage image;
  if (const json *guid = find(value, "guid")) {
    if (!guid->is_string()) fail(key(where, "guid"), "expected a GUID in text form");
    auto parsed = capsule_tool::guid_from_text(guid->get<std::string>());
    if (!parsed) fail(key(where, "guid"), in_quotes(guid->get<std::string>()) + " is not a GUID in text form");
    image.guid = *parsed;
  }
  if (const json *flags = find(value, "flags"))
    image.flags = static_cast<uint32_t>(number(*flags, key(where, "flags"), 0xFFFFFFFF));
  if (const json *size = find(value, "size"))
    image.size = static_cast<uint32_t>(number(*size, key(where, "size"), kMaxPlacedBytes));
  if (const json *h = find(value, "header_size"))
    image.header_size = static_cast<uint32_t>(number(*h, key(where, "header_size"), 0xFFFFFFFF));
  if (const json *i = find(value, "image_size"))
    image.image_size = static_cast<uint32_t>(number(*i, key(where, "image_size"), 0xFFFFFFFF));
  return image;
}

std::vector<capsule_tool::Descriptor> descriptors(const json &value, const std::string &where) {
  if (!value.is_array()) fail(where, "expected a list of [Length, Union] pairs");
  if (value.size() * sizeof(EFI_CAPSULE_BLOCK_DESCRIPTOR) > kMaxPlacedBytes) fail(where, "too many descriptors");
  std::vector<capsule_tool::Descriptor> list;
  for (size_t i = 0; i < value.size(); ++i) {
    const json &pair = value[i];
    if (!pair.is_array() || pair.size() != 2) fail(index(where, i), "expected [Length, Union]");
    list.push_back({number(pair[0], index(where, i) + "[0]"), number(pair[1], index(where, i) + "[1]")});
  }
  return list;
}

uint64_t region_size(const capsule_tool::MemoryRegion &region) {
  if (auto *bytes = std::get_if<std::vector<uint8_t>>(&region.content)) return bytes->size();
  if (auto *list = std::get_if<std::vector<capsule_tool::Descriptor>>(&region.content)) {
    return list->size() * sizeof(EFI_CAPSULE_BLOCK_DESCRIPTOR);
  }
  return std::get<capsule_tool::CapsuleImage>(region.content).size;
}

// The platform keeps its HOB list, the memory AllocatePages hands out and its own pages for
// itself.
void check_clear_of_platform(uint64_t address, uint64_t size, const std::string &where) {
  const capsule_sim::Layout layout;
  struct Owned {
    uint64_t start;
    uint64_t end;
    const char *what;
  };
  const Owned owned[] = {
      {layout.hob_list, uint64_t{layout.hob_list} + layout.hob_list_size, "the platform's HOB list"},
      {layout.memory_bottom, layout.memory_top, "the permanent memory that AllocatePages hands out"},
      {layout.shadow, uint64_t{layout.shadow} + layout.shadow_size, "the Foundation's own pages"},
  };
  for (const Owned &area : owned) {
    if (size != 0 && address < area.end && area.start < address + size) {
      fail(where, std::string("the region overlaps ") + area.what + " (" + capsule_sim::hex32(area.start) + " to " +
                      capsule_sim::hex32(area.end - 1) + ")");
    }
  }
}

// Where each region placed so far lies, by its first byte, to name the one a later region
// runs into.
struct PlacedRegion {
  uint64_t end;  // one past the last byte
  size_t index;
};

std::string span_text(uint64_t start, uint64_t end) {
  return capsule_sim::hex32(start) + " to " + capsule_sim::hex32(end - 1);
}

void check_clear_of_regions(const std::map<uint64_t, PlacedRegion> &placed, uint64_t start, uint64_t size,
                            const std::string &where) {
  if (size == 0) return;
  uint64_t end = start + size;
  // Regions placed so far never overlap one another, so only the nearest one starting at or
  // before `start` and the first one starting after it can reach into [start, end).
  auto after = placed.upper_bound(start);
  if (after != placed.end() && after->first < end) {
    fail(where, "the region (" + span_text(start, end) + ") overlaps memory[" + std::to_string(after->second.index) +
                    "] (" + span_text(after->first, after->second.end) + ")");
  }
  if (after != placed.begin()) {
    auto before = std::prev(after);
    if (before->second.end > start) {
      fail(where, "the region (" + span_text(start, end) + ") overlaps memory[" + std::to_string(before->second.index) +
                      "] (" + span_text(before->first, before->second.end) + ")");
    }
  }
}

void memory(const json &value, Scenario &scenario) {
  if (!value.is_array()) fail("memory", "expected a list of regions");
  uint64_t placed = 0;
  std::map<uint64_t, PlacedRegion> regions;
  for (size_t i = 0; i < value.size(); ++i) {
    std::string where = index("memory", i);
    const json &region = value[i];
    only_keys(region, where, {"address", "bytes", "descriptors", "capsule"});
    const json *address = find(region, "address");
    if (address == nullptr) fail(where, "a region needs an \"address\"");
    capsule_tool::MemoryRegion placed_region{number(*address, key(where, "address"), 0xFFFFFFFF), {}};
    int kinds = 0;
    if (const json *bytes = find(region, "bytes"))
      placed_region.content = hex_bytes(*bytes, key(where, "bytes")), ++kinds;
    if (const json *list = find(region, "descriptors"))
      placed_region.content = descriptors(*list, key(where, "descriptors")), ++kinds;
    if (const json *image = find(region, "capsule"))
      placed_region.content = capsule(*image, key(where, "capsule")), ++kinds;
    if (kinds != 1) fail(where, "a region needs exactly one of \"bytes\", \"descriptors\" or \"capsule\"");
    uint64_t size = region_size(placed_region);
    if (!LiesBelow4GB(placed_region.address, size)) fail(where, "the region runs past 4 GiB");
    check_clear_of_platform(placed_region.address, size, where);
    check_clear_of_regions(regions, placed_region.address, size, where);
    if (size != 0) regions[placed_region.address] = {placed_region.address + size, i};
    placed += size;
    if (placed > kMaxPlacedBytes) fail(where, "the regions together place more than 256 MiB");
    scenario.memory.push_back(std::move(placed_region));
  }
}

void hobs(const json &value, Scenario &scenario) {
  if (!value.is_array()) fail("hobs", "expected a list of HOBs");
  for (size_t i = 0; i < value.size(); ++i) {
    std::string where = index("hobs", i);
    only_keys(value[i], where, {"type", "base", "length"});
    const json *type = find(value[i], "type");
    if (type == nullptr) fail(where, "a HOB needs a \"type\"");
    capsule_sim::HobEntry hob;
    hob.type = static_cast<uint16_t>(number(*type, key(where, "type"), 0xFFFF));
    if (hob.type == EFI_HOB_TYPE_END_OF_HOB_LIST) fail(key(where, "type"), "the end HOB is placed by the platform");
    bool capsule_hob = hob.type == EFI_HOB_TYPE_UEFI_CAPSULE;
    if (const json *base = find(value[i], "base")) {
      if (!capsule_hob) fail(key(where, "base"), "only a capsule HOB (type 8) has a base");
      hob.base = number(*base, key(where, "base"));
    }
    const json *length = find(value[i], "length");
    if (length == nullptr && !capsule_hob) fail(where, "a HOB needs a \"length\"");
    if (length != nullptr) hob.length = number(*length, key(where, "length"), capsule_hob ? ~0ull : 0xFFFF);
    scenario.hobs.push_back(hob);
  }
}

void variable(const json &value, Scenario &scenario) {
  if (value.is_object()) {
    only_keys(value, "variable", {"bytes"});
    const json *bytes = find(value, "bytes");
    if (bytes == nullptr) fail("variable", "expected a number or {\"bytes\": \"hex\"}");
    scenario.variable = hex_bytes(*bytes, "variable.bytes");
    return;
  }
  scenario.variable = capsule_tool::update_variable(number(value, "variable"));
}

// The services the platform implements and that return a status.
bool can_fail(capsule_sim::Service service) {
  using capsule_sim::Service;
  constexpr Service kFailing[] = {Service::InstallPpi,   Service::ReInstallPpi,     Service::LocatePpi,
                                  Service::NotifyPpi,    Service::GetBootMode,      Service::SetBootMode,
                                  Service::GetHobList,   Service::CreateHob,        Service::AllocatePages,
                                  Service::AllocatePool, Service::ReportStatusCode, Service::GetVariable};
  for (Service failing : kFailing) {
    if (failing == service) return true;
  }
  return false;
}

void failures(const json &value, Scenario &scenario) {
  if (!value.is_object()) fail("fail", "expected an object of service names and statuses");
  for (const auto &[name, answer] : value.items()) {
    if (capsule_tool::names_application_function(name)) {
      fail(key("fail", name), "the hand-off service's answer is set with \"handoff\"");
    }
    auto service = capsule_tool::service_from_name(name);
    if (!service) fail(key("fail", name), "unknown service");
    if (*service == capsule_sim::Service::CopyMem) fail(key("fail", name), "CopyMem returns no status and cannot fail");
    if (*service == capsule_sim::Service::SetMem) fail(key("fail", name), "SetMem returns no status and cannot fail");
    if (!can_fail(*service))
      fail(key("fail", name), "the platform does not implement " + name + ": it always answers EFI_UNSUPPORTED");
    scenario.fail[*service] = status(answer, key("fail", name));
  }
}

std::string json_position(const std::string &text, size_t byte) {
  size_t line = 1;
  size_t column = 1;
  for (size_t i = 0; i + 1 < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Nothing a scenario holds is nested deeper than memory[i].descriptors[j][k].
constexpr size_t kMaxDepth = 16;
constexpr size_t kMaxSyntaxMessage = 160;

// Builds the document as nlohmann's reader goes, and stops at the first thing that reader
// would let pass or turn into an exception of its own: a key given twice, a number that is
// not a whole number or lies beyond 64 bits, a document nested deeper than any scenario.
// The error names the key path, or the line and column of a syntax error.
class StrictReader : public nlohmann::json_sax<json> {
 public:
  explicit StrictReader(const std::string &text) : text_(text) {}

  json take() { return std::move(root_); }
  const std::optional<ScenarioError> &error() const { return error_; }

  bool null() override { return place(nullptr); }
  bool boolean(bool value) override { return place(value); }
  bool number_integer(number_integer_t value) override { return place(value); }
  bool number_unsigned(number_unsigned_t value) override { return place(value); }
  bool number_float(number_float_t, const string_t &text) override { return not_whole(text); }
  bool string(string_t &value) override { return place(std::move(value)); }
  bool binary(binary_t &) override { return stop(here(), "binary data is not JSON"); }
  bool start_object(std::size_t) override { return open(json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override { return close(); }

  bool key(string_t &name) override {
    Level &level = levels_.back();
    if (level.container->contains(name)) return stop(capsule_tool::key(level.path, name), "the key is given twice");
    level.pending_key = std::move(name);
    return true;
  }

  bool parse_error(std::size_t byte, const std::string &token, const nlohmann::detail::exception &error) override {
    // A number too large even for a double arrives here, not as a number.
    if (error.id == 406) return not_whole(token);
    std::string what = error.what();
    auto colon = what.find(": ");
    if (colon != std::string::npos) what = what.substr(colon + 2);
    // The reader quotes the last token whole, which may be a whole file's worth.
    if (what.size() > kMaxSyntaxMessage) what = what.substr(0, kMaxSyntaxMessage) + "...";
    return stop(json_position(text_, byte), what);
  }

 private:
  struct Level {
    json *container;
    std::string path;
    std::string pending_key;
    size_t next_index = 0;
  };

  // The key path of the value about to be placed.
  std::string here() const {
    if (levels_.empty()) return "top level";
    const Level &level = levels_.back();
    if (level.container->is_object()) return capsule_tool::key(level.path, level.pending_key);
    return index(level.path, level.next_index);
  }

  bool stop(std::string where, const std::string &what) {
    error_.emplace(std::move(where), what);
    return false;
  }

  bool not_whole(const std::string &text) {
    bool integer = !text.empty() && text.find_first_not_of("-0123456789") == std::string::npos;
    if (integer && text.front() == '-') return stop(here(), "a number must not be negative");
    if (integer) return stop(here(), shown(text) + " is larger than 0xFFFFFFFFFFFFFFFF");
    return stop(here(), "expected a whole number, got " + shown(text));
  }

  json *slot(json value) {
    if (levels_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Level &level = levels_.back();
    if (level.container->is_object()) return &((*level.container)[level.pending_key] = std::move(value));
    ++level.next_index;
    level.container->push_back(std::move(value));
    return &level.container->back();
  }

  bool place(json value) {
    slot(std::move(value));
    return true;
  }

  bool open(json empty) {
    if (levels_.size() >= kMaxDepth) return stop(here(), "nested deeper than any scenario goes");
    std::string path = levels_.empty() ? "" : here();
    levels_.push_back({slot(std::move(empty)), std::move(path), {}, 0});
    return true;
  }

  bool close() {
    levels_.pop_back();
    return true;
  }

  const std::string &text_;
  json root_;
  std::vector<Level> levels_;
  std::optional<ScenarioError> error_;
};

std::string number_text(uint64_t value) { return capsule_sim::hex(value); }

}  // namespace

std::optional<EFI_STATUS> parse_status_text(const std::string &text) {
  if (auto named = capsule_tool::status_from_name(text)) return named;
  std::string problem;
  if (auto value = parse_number(text, 0xFFFFFFFF, problem)) return static_cast<EFI_STATUS>(*value);
  return std::nullopt;
}

namespace {

// Which read-only variable PPIs the platform installs: true (the older, as by default),
// false (none), or "older", "newer" (EFI_PEI_READ_ONLY_VARIABLE2_PPI alone) or "both".
void variable_ppis(const json &value, Scenario &scenario) {
  if (value.is_boolean()) {
    scenario.variable_ppi = value.get<bool>();
    return;
  }
  std::string which = value.is_string() ? value.get<std::string>() : "";
  if (which != "older" && which != "newer" && which != "both") {
    fail("variable_ppi", "expected true, false, \"older\", \"newer\" or \"both\"");
  }
  scenario.variable_ppi = which != "newer";
  scenario.variable2_ppi = which != "older";
}

}  // namespace

Scenario parse_scenario(const std::string &text) {
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) fail("top level", "the file is empty");
  StrictReader reader(text);
  if (!json::sax_parse(text, &reader)) throw *reader.error();
  json document = reader.take();
  only_keys(document, "",
            {"boot_mode", "memory", "hobs", "variable", "variable_store", "variable_ppi", "memory_discovered",
             "handoff", "fail", "guarded"});
  Scenario scenario;
  if (const json *mode = find(document, "boot_mode")) {
    scenario.boot_mode = boot_mode(*mode, "boot_mode");
  }
  if (const json *regions = find(document, "memory")) memory(*regions, scenario);
  if (const json *list = find(document, "hobs")) hobs(*list, scenario);
  if (const json *value = find(document, "variable")) variable(*value, scenario);
  if (const json *store = find(document, "variable_store")) {
    if (!store->is_string() || store->get_ref<const std::string &>().empty()) {
      fail("variable_store", "expected the name of a file that holds a variable store");
    }
    scenario.variable_store = store->get<std::string>();
  }
  if (const json *ppi = find(document, "variable_ppi")) variable_ppis(*ppi, scenario);
  if (const json *ppi = find(document, "memory_discovered")) {
    scenario.memory_discovered = boolean(*ppi, "memory_discovered");
  }
  if (const json *handoff = find(document, "handoff")) {
    if (handoff->is_string() && handoff->get<std::string>() == "absent") {
      scenario.handoff = std::nullopt;
    } else {
      scenario.handoff = status(*handoff, "handoff");
    }
  }
  if (const json *failing = find(document, "fail")) failures(*failing, scenario);
  if (const json *guarded = find(document, "guarded")) scenario.guarded = boolean(*guarded, "guarded");
  return scenario;
}

nlohmann::ordered_json scenario_to_json(const Scenario &scenario) {
  nlohmann::ordered_json out;
  out["boot_mode"] = number_text(scenario.boot_mode);
  nlohmann::ordered_json regions = nlohmann::ordered_json::array();
  for (const capsule_tool::MemoryRegion &region : scenario.memory) {
    nlohmann::ordered_json entry;
    entry["address"] = capsule_sim::hex32(region.address);
    if (auto *bytes = std::get_if<std::vector<uint8_t>>(&region.content)) {
      std::string digits;
      char pair[3];
      for (uint8_t byte : *bytes) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        digits += pair;
      }
      entry["bytes"] = digits;
    } else if (auto *list = std::get_if<std::vector<capsule_tool::Descriptor>>(&region.content)) {
      nlohmann::ordered_json pairs = nlohmann::ordered_json::array();
      for (const capsule_tool::Descriptor &d : *list) pairs.push_back({number_text(d.length), number_text(d.address)});
      entry["descriptors"] = std::move(pairs);
    } else {
      const auto &image = std::get<capsule_tool::CapsuleImage>(region.content);
      nlohmann::ordered_json capsule = {
          {"guid", capsule_sim::guid_text(image.guid)}, {"flags", number_text(image.flags)}, {"size", image.size}};
      if (image.header_size) capsule["header_size"] = *image.header_size;
      if (image.image_size) capsule["image_size"] = *image.image_size;
      entry["capsule"] = capsule;
    }
    regions.push_back(entry);
  }
  out["memory"] = std::move(regions);
  if (!scenario.hobs.empty()) {
    nlohmann::ordered_json hob_list = nlohmann::ordered_json::array();
    for (const capsule_sim::HobEntry &hob : scenario.hobs) {
      nlohmann::ordered_json entry = {{"type", hob.type}};
      if (hob.type == EFI_HOB_TYPE_UEFI_CAPSULE) entry["base"] = capsule_sim::hex32(hob.base);
      entry["length"] = hob.type == EFI_HOB_TYPE_UEFI_CAPSULE ? nlohmann::ordered_json(number_text(hob.length))
                                                              : nlohmann::ordered_json(hob.length);
      hob_list.push_back(entry);
    }
    out["hobs"] = std::move(hob_list);
  }
  if (scenario.variable) {
    if (scenario.variable->size() == 8) {
      uint64_t value = 0;
      for (int i = 7; i >= 0; --i) value = value << 8 | (*scenario.variable)[i];
      out["variable"] = capsule_sim::hex32(value);
    } else {
      std::string digits;
      char pair[3];
      for (uint8_t byte : *scenario.variable) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        digits += pair;
      }
      out["variable"] = {{"bytes", digits}};
    }
  }
  if (scenario.variable_store) out["variable_store"] = *scenario.variable_store;
  if (scenario.variable2_ppi) {
    out["variable_ppi"] = scenario.variable_ppi ? "both" : "newer";
  } else if (!scenario.variable_ppi) {
    out["variable_ppi"] = false;
  }
  if (!scenario.memory_discovered) out["memory_discovered"] = false;
  if (scenario.handoff) {
    auto name = capsule_tool::status_name(*scenario.handoff);
    out["handoff"] = name ? std::string(*name) : capsule_sim::hex32(*scenario.handoff);
  } else {
    out["handoff"] = "absent";
  }
  if (!scenario.fail.empty()) {
    nlohmann::ordered_json failing = nlohmann::ordered_json::object();
    for (const auto &[service, answer] : scenario.fail) {
      auto name = capsule_tool::status_name(answer);
      failing[std::string(capsule_tool::service_name(service))] = name ? std::string(*name) : capsule_sim::hex32(answer);
    }
    out["fail"] = std::move(failing);
  }
  if (scenario.guarded) out["guarded"] = true;
  return out;
}

const char *default_scenario_text() {
  return R"({
  "boot_mode": "0x12",
  "memory": [
    {"address": "0x00010000", "descriptors": [["0x1001", "0x00100000"], [0, 0]]},
    {"address": "0x00100000", "capsule": {"guid": "3B6686BD-0D76-4030-B70E-B5519E2FC5A0", "flags": 65536, "size": 4097}}
  ],
  "variable": "0x00010000",
  "handoff": "EFI_SUCCESS"
})";
}

}  // namespace capsule_tool
