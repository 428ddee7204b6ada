// The ways a user writes bytes and numbers on the command line and in scripts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::ctl {

using Bytes = std::vector<uint8_t>;

// A decimal number or one with a 0x prefix, at most max; nullopt otherwise.
std::optional<uint64_t> parseNumber(const std::string& text, uint64_t max = UINT64_MAX);

// Bytes written as
//   hex digits, two per byte ("0102ff"; "" is no bytes),
//   zeros:N    N zero bytes,
//   pattern:N  N bytes where byte i is i mod 251 (a prime, so the pattern
//              does not line up with any power-of-two packet or stage size).
// On failure returns nullopt and says why in error.
std::optional<Bytes> parseData(const std::string& text, std::string& error);

// The pattern:N bytes.
Bytes patternBytes(size_t length);

// Lower-case hex, two digits per byte, no separators.
std::string toHex(const uint8_t* data, size_t length);
inline std::string toHex(const Bytes& bytes)
{
    return toHex(bytes.data(), bytes.size());
}

// Largest N accepted by zeros:N and pattern:N, so a typo cannot ask for
// gigabytes.
constexpr uint64_t kMaxDataLength = 64ull * 1024 * 1024;

}  // namespace corvane::ctl
