// SHA-256 as FIPS 180-4 defines it, for proving on the host that a capsule came through whole.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace capsule_machine {

using Sha256 = std::array<uint8_t, 32>;

Sha256 sha256(std::span<const uint8_t> bytes);
// Lower-case hex, 64 digits.
std::string sha256_text(const Sha256 &digest);

}  // namespace capsule_machine
