// Masking a secret wherever a text quotes it (error texts from libcurl or the forge).
#pragma once

#include <string>
#include <string_view>

namespace support {

// Replaces every occurrence of `secret` in `text` by `mask`. The search goes on after
// each replacement, never inside it: a mask that contains the secret ("***" for "**")
// is left as written. An empty secret changes nothing.
inline void scrub(std::string& text, std::string_view secret, std::string_view mask = "***") {
  if (secret.empty()) return;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + mask.size()))
    text.replace(at, secret.size(), mask);
}

}  // namespace support
