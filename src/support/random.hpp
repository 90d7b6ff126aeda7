// Random bytes from the kernel's generator (getrandom): temporary file names, multipart
// boundaries and session ids all take theirs here.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace support {

// Fills `out` from the kernel's generator; false when it cannot (no entropy source).
// Allocates nothing and is safe in a signal handler.
bool random_bytes(std::span<unsigned char> out) noexcept;

// `bytes` random bytes as lower-case hex digits; none when the generator fails.
std::optional<std::string> random_hex(std::size_t bytes);

// Fills `out` with characters drawn from `alphabet` (at most 256 characters); false as
// random_bytes. Allocates nothing.
bool random_chars(std::span<char> out, std::string_view alphabet) noexcept;

}  // namespace support
