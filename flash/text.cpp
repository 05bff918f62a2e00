// Names and number forms shared by the writers' messages and the listing.
#include "flash/text.h"

#include <cstdio>
#include <cstring>

#include "flash/writer.h"
#include "records/dependency.h"
#include "records/ffs.h"
#include "records/firmware_volume.h"
#include "records/variable_store.h"

namespace flash {

std::string hex(uint64_t value, int width) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%0*llX", width, static_cast<unsigned long long>(value));
  return text;
}

std::string guid_text(const EFI_GUID &guid) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", guid.Data1, guid.Data2,
                guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  return text;
}

EFI_GUID guid_at(const void *bytes) {
  EFI_GUID guid;
  std::memcpy(&guid, bytes, sizeof guid);
  return guid;
}

std::string guid_name(const EFI_GUID &guid) {
  struct known {
    const EFI_GUID *guid;
    const char *name;
  };
  static const known names[] = {
      {&EFI_FIRMWARE_FILE_SYSTEM2_GUID, "EFI_FIRMWARE_FILE_SYSTEM2_GUID"},
      {&EFI_FIRMWARE_FILE_SYSTEM3_GUID, "EFI_FIRMWARE_FILE_SYSTEM3_GUID"},
      {&EFI_SYSTEM_NV_DATA_FV_GUID, "EFI_SYSTEM_NV_DATA_FV_GUID"},
      {&EFI_FFS_VOLUME_TOP_FILE_GUID, "EFI_FFS_VOLUME_TOP_FILE_GUID"},
      {&EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID, "EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID"},
      {&EFI_AUTHENTICATED_VARIABLE_GUID, "EFI_AUTHENTICATED_VARIABLE_GUID"},
      {&EFI_CAPSULE_VENDOR_GUID, "EFI_CAPSULE_VENDOR_GUID"},
      {&EFI_CAPSULE_GUID, "EFI_CAPSULE_GUID"},
      {&EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID, "EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID"},
      {&gPeiCapsuleHandoffPpiGuid, "gPeiCapsuleHandoffPpiGuid"},
      {&gCapsuleHandoffPeiFileGuid, "CapsuleHandoffPei"},
  };
  for (const known &entry : names) {
    if (std::memcmp(entry.guid, &guid, sizeof guid) == 0) return std::string(entry.name) + " (" + guid_text(guid) + ")";
  }
  return guid_text(guid);
}

std::string utf16_text(FLASH_VIEW text) {
  std::string out;
  for (uint32_t at = 0; ViewHolds(text, at, 2); at += 2) {
    uint16_t c = ViewRead16(text, at);
    if (c == 0) break;
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", c);
      out += escape;
    }
  }
  return out;
}

}  // namespace flash
