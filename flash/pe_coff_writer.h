// Writing TE images, on the host: the PE32 image converted, a TE image rebased, and one
// rebased to run in place where its header lies. Every input is read through the
// freestanding reader (flash/pe_coff_reader) first.
#pragma once

#include <cstdint>

#include "flash/byte_layout.h"
#include "flash/pe_coff_reader.h"

namespace flash {

// The PE32 image as a TE image: the DOS, PE and optional headers stripped, StrippedSize,
// entry point, base, relocation and debug directories in the TE header, sections kept.
bytes pe32_to_te(const bytes &pe32);
// The TE image with every HIGHLOW relocation moved to new_base, and ImageBase set to it.
bytes rebase_te(const bytes &te, uint64_t new_base);

// Where a TE image runs in place: its base F + 40 - StrippedSize, for its header at F, on a
// 32-byte boundary, the section alignment.
inline constexpr uint32_t te_base_alignment = 32;

// The TE image rebased to run in place with its header at header_address; refused when that
// address gives a base off its 32-byte boundary (a TE image alone has no pad to move it).
bytes te_placed_at(const bytes &te, uint64_t header_address);

// The TE image as the reader reads it; write_error, with the offset and the problem, when it
// does not read.
PE_COFF_IMAGE read_te(const bytes &te);

}  // namespace flash
