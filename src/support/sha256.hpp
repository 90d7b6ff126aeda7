// SHA-256 and the constant-time compare, from OpenSSL's low-level digest calls.
//
// The EVP interface (EVP_Digest, EVP_sha256) and even the one-shot SHA256() link in
// OpenSSL's algorithm tables and provider machinery: tens of kilobytes of relocated
// data the loader touches at every start although no digest runs on the stdio path.
// SHA256_Init/Update/Final and CRYPTO_memcmp bring in the digest code alone.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace support {

using Sha256Digest = std::array<unsigned char, 32>;

// Nothing when OpenSSL reports a failure (never with valid arguments): callers must
// not mistake a failed digest for a value to compare.
std::optional<Sha256Digest> sha256(std::string_view bytes);

// The digest as 64 lower-case hex digits; empty on failure.
std::string sha256_hex(std::string_view bytes);

// Compares two digests without a data-dependent early exit.
bool digests_equal(const Sha256Digest& a, const Sha256Digest& b);

}  // namespace support
