// The module reads only CapsuleGuid and Flags of the first header, and only on the way
// through the descriptor list; through a capsule HOB it reads the GUID alone. Every note
// here follows from that, and from what UEFI asks of a capsule's header.
#include "report/capsule_notes.h"

#include <cstring>

#include "records/capsule.h"
#include "report/names.h"

namespace capsule_tool {
namespace {

using capsule_sim::hex;
using capsule_sim::hex32;

// Capsules of this kind are meant for the firmware-management protocol after boot.
constexpr EFI_GUID kFirmwareManagementCapsuleGuid = {
    0x6DCBD5ED, 0xE82D, 0x4C44, {0xBD, 0xA1, 0x71, 0x94, 0x19, 0x9A, 0xD9, 0x2A}};

constexpr uint32_t kHeaderBytes = sizeof(EFI_CAPSULE_HEADER);

std::string kind_name(const EFI_GUID &guid) {
  if (capsule_sim::guids_equal(guid, kFirmwareManagementCapsuleGuid)) {
    return "a firmware-management capsule (" + capsule_sim::guid_text(guid) + ")";
  }
  return "a capsule of the kind " + capsule_sim::guid_text(guid);
}

bool has(uint32_t flags, uint32_t flag) { return (flags & flag) != 0; }

CapsuleNote kind_note(const CapsuleFileFacts &facts, bool via_hob) {
  bool capsule_kind = capsule_sim::guids_equal(facts.guid, EFI_CAPSULE_GUID);
  if (via_hob) {
    if (capsule_kind) {
      return {
          "the capsule is of the EFI_CAPSULE_GUID kind: found through the capsule HOB, it is handed to "
          "HandleCapsule as it lies, with no check of its header",
          false};
    }
    return {"this is " + kind_name(facts.guid) +
                ": found through the capsule HOB, it is never handed over, and the run ends with EFI_NOT_FOUND",
            true};
  }
  if (capsule_kind) {
    return {
        "the capsule is of the EFI_CAPSULE_GUID kind: once its list passes the check and it is taken up from "
        "one data block, the module hands it to HandleCapsule",
        false};
  }
  if (has(facts.flags, CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE)) {
    return {"this is " + kind_name(facts.guid) +
                ": since it asks to populate the system table, its list is checked and it may be taken up, but the "
                "module never hands it over",
            true};
  }
  return {"this is " + kind_name(facts.guid) +
              ", not of the EFI_CAPSULE_GUID kind, and it does not ask to populate the system table: the module "
              "rejects the list for its first header (EFI_VOLUME_CORRUPTED) and never hands it over",
          true};
}

void flag_notes(const CapsuleFileFacts &facts, bool via_hob, std::vector<CapsuleNote> &notes) {
  if (has(facts.flags, CAPSULE_FLAGS_PERSIST_ACROSS_RESET)) return;
  std::string lacking = "the flags " + hex32(facts.flags) + " lack CAPSULE_FLAGS_PERSIST_ACROSS_RESET";
  if (via_hob) {
    notes.push_back({lacking +
                         ": such a capsule is not kept across the reset and would never reach a flash-update boot; "
                         "through a capsule HOB the module does not read the flags",
                     false});
  } else {
    notes.push_back({lacking +
                         ": such a capsule is not kept across the reset and would never reach a flash-update boot; "
                         "the module rejects the list for it (EFI_VOLUME_CORRUPTED)",
                     true});
  }
  if (has(facts.flags, CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE)) {
    notes.push_back(
        {"CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE without CAPSULE_FLAGS_PERSIST_ACROSS_RESET is a "
         "combination UEFI forbids; the module does not test the combination as such",
         false});
  }
  if (has(facts.flags, CAPSULE_FLAGS_INITIATE_RESET)) {
    notes.push_back(
        {"CAPSULE_FLAGS_INITIATE_RESET without CAPSULE_FLAGS_PERSIST_ACROSS_RESET is a combination UEFI "
         "forbids; the module ignores CAPSULE_FLAGS_INITIATE_RESET",
         false});
  }
}

void size_notes(const CapsuleFileFacts &facts, bool via_hob, std::vector<CapsuleNote> &notes) {
  if (facts.image_size != facts.file_size) {
    std::string which = facts.image_size > facts.file_size ? "more than the file holds" : "less than the file holds";
    notes.push_back({"CapsuleImageSize " + hex(facts.image_size) + " claims " + which + " (" + hex(facts.file_size) +
                         " bytes); the module ignores CapsuleImageSize" +
                         (via_hob ? "" : ", and copies the length the descriptor list gives"),
                     false});
  }
  if (facts.header_size < kHeaderBytes) {
    notes.push_back({"HeaderSize " + hex(facts.header_size) + " is below the " + std::to_string(kHeaderBytes) +
                         " bytes of an EFI_CAPSULE_HEADER; the module ignores HeaderSize",
                     false});
  }
  if (facts.header_size > facts.image_size) {
    notes.push_back({"HeaderSize " + hex(facts.header_size) + " lies past the image's end (CapsuleImageSize " +
                         hex(facts.image_size) + "); the module ignores HeaderSize",
                     false});
  } else if (facts.header_size > facts.file_size) {
    notes.push_back({"HeaderSize " + hex(facts.header_size) + " lies past the file's end (" + hex(facts.file_size) +
                         " bytes); the module ignores HeaderSize",
                     false});
  }
  if (facts.file_size > 0xFFFFFFFF) {
    notes.push_back({"the file's " + hex(facts.file_size) +
                         " bytes do not fit in 32 bits: CapsuleImageSize cannot say them, and the module keeps only "
                         "the low 32 bits of the total (" +
                         hex(static_cast<uint32_t>(facts.file_size)) + " bytes)",
                     true});
  }
}

}  // namespace

std::optional<CapsuleFileFacts> capsule_file_facts(const std::vector<uint8_t> &file) {
  if (file.size() < kHeaderBytes) return std::nullopt;
  EFI_CAPSULE_HEADER header;
  std::memcpy(&header, file.data(), sizeof header);
  return CapsuleFileFacts{header.CapsuleGuid, header.HeaderSize, header.Flags, header.CapsuleImageSize, file.size()};
}

std::vector<CapsuleNote> capsule_notes(const CapsuleFileFacts &facts, bool via_hob) {
  std::vector<CapsuleNote> notes = {kind_note(facts, via_hob)};
  flag_notes(facts, via_hob, notes);
  size_notes(facts, via_hob, notes);
  return notes;
}

}  // namespace capsule_tool
