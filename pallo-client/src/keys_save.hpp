// Saving keys.json through the server's one replacement route (support::Replacement),
// decided and tried before the text is known.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "support/replacement.hpp"
#include "support/report.hpp"

namespace pallo_client::keys {

// Room reserved ahead for what a renewal changes in keys.json: its new tokens.
inline constexpr std::uint64_t kRenewalRoom = 8192;

// The file a save of `keys_json` writes: keys.json itself, or the file its symbolic link
// names (dotfile managers). The renewal's locks take that file's folder too.
support::Result<std::filesystem::path> saved_file(const std::filesystem::path& keys_json);

// keys.json's save. A new file renamed over the old one, given what the old file keeps
// (owner, group, mode, ACL, user attributes); or, where a rename would lose that (a file
// mounted on its own, another user's file the server cannot give back, a folder that
// takes no new file: read-only, append-only or immutable), the text written over the old
// one and the file cut to length after, padded with blanks meanwhile so that it is one
// whole JSON text at every instant. Either way readers see the old text or the new. A
// keys.json that is a symbolic link (dotfile managers) is replaced at its target, so the
// link survives. A new file is the owner's alone. The caller holds the renewal's locks,
// so no other writer of ours runs meanwhile.
class KeysSave {
 public:
  // The route for `keys_json` (its data directory made where missing) as it stands,
  // opened, with room for its text and `extra` bytes more reserved where the file system
  // can give it ahead (none for 0: a text written at once needs none): a save bound to
  // fail (a file the server may not write, an append-only or immutable one, a disk
  // without room) fails here with the error the write would meet.
  static support::Result<KeysSave> prepare(const std::filesystem::path& keys_json, std::uint64_t extra);

  // Writes `text` as the whole of keys.json: through the route prepared, or through one
  // decided anew where a program replaced keys.json since (an editor's save, `sed -i`
  // over a link, a dotfile manager pointing the link elsewhere). False where keys.json
  // was replaced while the text was written, so that it did not land there: the caller
  // reads keys.json again (its text is now another's) and writes once more, through a
  // route decided anew.
  support::Result<bool> write(std::string_view text);

  // The error of a save that gave up on a keys.json replaced at every write.
  support::Report replaced_error() const;

 private:
  KeysSave(std::filesystem::path keys_json, std::filesystem::path target, support::Replacement file)
      : keys_json_(std::move(keys_json)), target_(std::move(target)), file_(std::move(file)) {}

  std::filesystem::path keys_json_;           // keys.json's path
  std::filesystem::path target_;              // the file written: keys.json, or the file its link names
  std::optional<support::Replacement> file_;  // none once written
};

}  // namespace pallo_client::keys
