// Hex numbers and GUIDs as the host's port writes them into its messages, and GUID equality:
// all the port needs of text. The names of statuses, services, fields, boot modes and GUIDs
// are the reports' (report/names).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "flash/text.h"
#include "records/guid.h"

namespace capsule_sim {

inline std::string hex32(uint64_t value) { return flash::hex32(value); }  // "0x0000200C"
inline std::string hex(uint64_t value) { return flash::hex(value); }      // "0x200C"
// Text form {Data1-Data2-Data3-Data4[0..1]-Data4[2..7]}, upper case, without braces.
inline std::string guid_text(const EFI_GUID &guid) { return flash::guid_text(guid); }
inline bool guids_equal(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace capsule_sim
