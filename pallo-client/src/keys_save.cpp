// keys.json's save: its route, the room it needs, and the write.
#include "pallo-client/src/keys_save.hpp"

#include <string>
#include <system_error>
#include <utility>

#include "support/os_error.hpp"
#include "support/utf8.hpp"

namespace pallo_client::keys {
namespace {

namespace fs = std::filesystem;

support::Report io_error(int err) { return support::Report(support::os_error_text(err)); }

// A refusal of none means the system call itself failed, so the errno gives the text; the other
// refusals are worded with the path, since they carry their reason in the refusal.
support::Report save_error(const fs::path& path, const support::ReplaceError& why) {
  if (why.refusal == support::Refusal::none) return io_error(why.err);
  if (why.refusal == support::Refusal::special) return support::Report(path.string() + " is not a regular file");
  return support::Report("cannot write " + support::utf8::lossy(path.native()) + ": " +
                         std::string(support::refusal_reason(why.refusal)));
}

// Prepare and write both get their route here, so a route decided anew follows the same options as
// the first. Blanks are the padding because JSON allows them after its value.
std::expected<support::Replacement, support::ReplaceError> replacement_for(const fs::path& path) {
  return support::Replacement::prepare(path, {.new_mode = 0600, .in_place = {.lock = false, .whole_text = true, .pad = ' '}});
}

}  // namespace

// A path that is missing or cannot be examined counts as no link and comes back unchanged, without
// an error.
support::Result<fs::path> saved_file(const fs::path& keys_json) {
  std::error_code ec;
  if (!fs::is_symlink(keys_json, ec)) return keys_json;
  auto target = fs::weakly_canonical(keys_json, ec);
  if (ec) return std::unexpected(io_error(ec.value()));
  return target;
}

support::Result<KeysSave> KeysSave::prepare(const fs::path& keys_json, std::uint64_t extra) {
  std::error_code ec;
  fs::create_directories(keys_json.parent_path(), ec);
  if (ec) return std::unexpected(io_error(ec.value()));
  auto target = saved_file(keys_json);
  if (!target) return std::unexpected(target.error());
  auto file = replacement_for(*target);
  if (!file) return std::unexpected(save_error(*target, file.error()));
  // The room is counted from the old text's size: with 3000 bytes there and 8192 extra, 11192 are
  // asked for.
  if (extra > 0)
    if (auto room = file->reserve(file->target_size() + extra); !room)
      return std::unexpected(save_error(*target, room.error()));
  return KeysSave(keys_json, std::move(*target), std::move(*file));
}

support::Result<bool> KeysSave::write(std::string_view text) {
  auto now = saved_file(keys_json_);
  if (!now) return std::unexpected(now.error());
  // The prepared route serves one write, and only while keys.json still leads to the same target
  // and that file is unchanged; otherwise target_ and file_ are replaced together, so that they
  // always name one file.
  if (!file_ || *now != target_ || !file_->unchanged()) {
    file_.reset();
    target_ = std::move(*now);
    auto again = replacement_for(target_);
    if (!again) return std::unexpected(save_error(target_, again.error()));
    file_.emplace(std::move(*again));
  }
  // Asked again right before the text reaches the file: a link pointed elsewhere while
  // the write waited for keys.json's readers.
  auto put = file_->put(text, [this] {
    auto current = saved_file(keys_json_);
    return current && *current == target_;
  });
  // Dropped whether or not the write succeeded, so a second call cannot reuse a spent route.
  file_.reset();
  // Tested before the general failure, because the caller can retry this case, while other errors
  // end the save.
  if (!put && put.error().refusal == support::Refusal::removed_meanwhile) return false;
  if (!put) return std::unexpected(save_error(target_, put.error()));
  return true;
}

support::Report KeysSave::replaced_error() const {
  return save_error(target_, support::ReplaceError{support::Refusal::removed_meanwhile, 0, 0});
}

}  // namespace pallo_client::keys
