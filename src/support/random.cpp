// Random bytes, hex and characters from getrandom.
#include "support/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <vector>

namespace support {

bool random_bytes(std::span<unsigned char> out) noexcept {
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal.
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (!random_bytes(raw)) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes);
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool random_chars(std::span<char> out, std::string_view alphabet) noexcept {
  if (alphabet.empty() || alphabet.size() > 256) return false;
  // Bytes at or above the largest multiple of the alphabet's size are drawn again, so
  // every character is equally likely.
  const unsigned limit = 256 - 256 % static_cast<unsigned>(alphabet.size());
  unsigned char pool[64];
  std::size_t used = sizeof pool;
  for (char& c : out) {
    for (;;) {
      if (used == sizeof pool) {
        if (!random_bytes(pool)) return false;
        used = 0;
      }
      unsigned char b = pool[used++];
      if (b < limit) {
        c = alphabet[b % alphabet.size()];
        break;
      }
    }
  }
  return true;
}

}  // namespace support
