// EFI_STATUS values of the UEFI standard, and the firmware's test for an error.
#pragma once

#include "records/base_types.h"

// UINTN on IA32; the module treats it as the 32-bit value it is there on every build.
typedef UINT32 EFI_STATUS;

// Bit 31, because EFI_STATUS is 32 bits wide here; 64-bit UEFI builds put the error flag in bit 63
// instead.
inline constexpr EFI_STATUS EFI_MAX_BIT = 0x80000000u;

inline constexpr EFI_STATUS EFI_SUCCESS = 0;

// The standard's error number sits in the low bits under the flag, giving 0x80000001 here.
inline constexpr EFI_STATUS EFI_LOAD_ERROR = EFI_MAX_BIT | 1;
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = EFI_MAX_BIT | 2;
inline constexpr EFI_STATUS EFI_UNSUPPORTED = EFI_MAX_BIT | 3;
inline constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EFI_MAX_BIT | 4;
// By UEFI convention a service that returns this also reports the size it needs, so the caller can
// retry with a larger buffer.
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EFI_MAX_BIT | 5;
inline constexpr EFI_STATUS EFI_NOT_READY = EFI_MAX_BIT | 6;
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = EFI_MAX_BIT | 7;
inline constexpr EFI_STATUS EFI_WRITE_PROTECTED = EFI_MAX_BIT | 8;
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EFI_MAX_BIT | 9;
inline constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EFI_MAX_BIT | 10;
inline constexpr EFI_STATUS EFI_VOLUME_FULL = EFI_MAX_BIT | 11;
inline constexpr EFI_STATUS EFI_NO_MEDIA = EFI_MAX_BIT | 12;
inline constexpr EFI_STATUS EFI_MEDIA_CHANGED = EFI_MAX_BIT | 13;
inline constexpr EFI_STATUS EFI_NOT_FOUND = EFI_MAX_BIT | 14;
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = EFI_MAX_BIT | 15;
inline constexpr EFI_STATUS EFI_NO_RESPONSE = EFI_MAX_BIT | 16;
inline constexpr EFI_STATUS EFI_NO_MAPPING = EFI_MAX_BIT | 17;
inline constexpr EFI_STATUS EFI_TIMEOUT = EFI_MAX_BIT | 18;
inline constexpr EFI_STATUS EFI_NOT_STARTED = EFI_MAX_BIT | 19;
inline constexpr EFI_STATUS EFI_ALREADY_STARTED = EFI_MAX_BIT | 20;
inline constexpr EFI_STATUS EFI_ABORTED = EFI_MAX_BIT | 21;
inline constexpr EFI_STATUS EFI_ICMP_ERROR = EFI_MAX_BIT | 22;
inline constexpr EFI_STATUS EFI_TFTP_ERROR = EFI_MAX_BIT | 23;
inline constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EFI_MAX_BIT | 24;
inline constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = EFI_MAX_BIT | 25;
inline constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EFI_MAX_BIT | 26;
inline constexpr EFI_STATUS EFI_CRC_ERROR = EFI_MAX_BIT | 27;
inline constexpr EFI_STATUS EFI_END_OF_MEDIA = EFI_MAX_BIT | 28;
// The numbering jumps from 28 to 31 as in the standard, so a value cannot be worked out from its
// place in this list.
inline constexpr EFI_STATUS EFI_END_OF_FILE = EFI_MAX_BIT | 31;
// The numbers are decimal: 32 gives 0x80000020, not 0x80000032.
inline constexpr EFI_STATUS EFI_INVALID_LANGUAGE = EFI_MAX_BIT | 32;
inline constexpr EFI_STATUS EFI_COMPROMISED_DATA = EFI_MAX_BIT | 33;

// Warnings reuse the low numbers of errors without the flag: 1 is this warning, 0x80000001 is
// EFI_LOAD_ERROR. Compare whole values, not low bits.
inline constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;
inline constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = 2;
inline constexpr EFI_STATUS EFI_WARN_WRITE_FAILURE = 3;
// Warning 4 pairs by name with error 5, while error 4 is EFI_BAD_BUFFER_SIZE. EFI_ERROR is false
// for it, so a caller that needs complete data has to compare for this value itself.
inline constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;
inline constexpr EFI_STATUS EFI_WARN_STALE_DATA = 5;
inline constexpr EFI_STATUS EFI_WARN_FILE_SYSTEM = 6;
inline constexpr EFI_STATUS EFI_WARN_RESET_REQUIRED = 7;

// An error has the top bit set; any other non-zero value is a warning and counts as success.
constexpr bool EFI_ERROR(EFI_STATUS Status) { return (Status & EFI_MAX_BIT) != 0; }

// Checks the combined values at compile time, for instance 0x80000000 | 10 = 0x8000000A.
static_assert(EFI_VOLUME_CORRUPTED == 0x8000000Au && EFI_NOT_FOUND == 0x8000000Eu &&
              EFI_BUFFER_TOO_SMALL == 0x80000005u);
