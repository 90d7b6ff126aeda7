// Saving keys.json through the server's one replacement route (support::Replacement),
// decided and tried before the text is known.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "pallo-client/src/keys.hpp"
#include "support/replacement.hpp"
#include "support/report.hpp"

namespace pallo_client::keys {

// Room reserved ahead for what a renewal changes in keys.json: its new tokens.
inline constexpr std::uint64_t kRenewalRoom = 8192;

// keys.json's save. A new file renamed over the old one, given what the old file keeps
// (owner, group, mode, ACL, user attributes); or, where a rename would lose that (a file
// mounted on its own, another user's file the server cannot give back, a read-only
// folder), the text written over the old one and the file cut to length after, padded
// with blanks meanwhile so that it is one whole JSON text at every instant. Either way
// readers see the old text or the new. A keys.json that is a symbolic link (dotfile
// managers) is replaced at its target, so the link survives. A new file is the owner's
// alone. The caller holds the renewal's lock on keys.json, so no other writer of ours
// runs meanwhile.
class KeysSave {
 public:
  // The route for keys.json as it stands, opened, with room for its text and `extra`
  // bytes more reserved where the file system can give it ahead (none for 0: a text
  // written at once needs none): a save bound to fail (a file the server may not write,
  // an append-only or immutable one, a disk without room) fails here with the error the
  // write would meet.
  static support::Result<KeysSave> prepare(std::uint64_t extra);

  // Writes `info` as the whole of keys.json: through the route prepared, or through one
  // decided anew where a program replaced keys.json meanwhile (an editor's save).
  support::Result<void> write(const KeyInfo& info);

 private:
  KeysSave(std::filesystem::path path, support::Replacement file) : path_(std::move(path)), file_(std::move(file)) {}

  std::filesystem::path path_;
  std::optional<support::Replacement> file_;  // none once written
};

}  // namespace pallo_client::keys
