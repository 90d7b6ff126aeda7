// keys.json's save: its route, the room it needs, and the write.
#include "pallo-client/src/keys_save.hpp"

#include <string>
#include <system_error>
#include <utility>

#include "support/os_error.hpp"
#include "support/utf8.hpp"

namespace pallo_client::keys {
namespace {

support::Report io_error(int err) { return support::Report(support::os_error_text(err)); }

support::Report save_error(const std::filesystem::path& path, const support::ReplaceError& why) {
  if (why.refusal == support::Refusal::none) return io_error(why.err);
  if (why.refusal == support::Refusal::special) return support::Report(path.string() + " is not a regular file");
  return support::Report("cannot write " + support::utf8::lossy(path.native()) + ": " +
                         std::string(support::refusal_reason(why.refusal)));
}

// keys.json's path, its data directory made where missing; a symbolic link's target.
support::Result<std::filesystem::path> keys_target() {
  auto path = keys_path();
  if (!path) return support::fail(std::string(kNoDataDir));
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(io_error(ec.value()));
  if (std::filesystem::is_symlink(*path, ec)) {
    auto target = std::filesystem::weakly_canonical(*path, ec);
    if (ec) return std::unexpected(io_error(ec.value()));
    return target;
  }
  return std::move(*path);
}

std::expected<support::Replacement, support::ReplaceError> replacement_for(const std::filesystem::path& path) {
  return support::Replacement::prepare(path, {.new_mode = 0600, .in_place = {.lock = false, .whole_text = true, .pad = ' '}});
}

}  // namespace

support::Result<KeysSave> KeysSave::prepare(std::uint64_t extra) {
  auto path = keys_target();
  if (!path) return std::unexpected(path.error());
  auto file = replacement_for(*path);
  if (!file) return std::unexpected(save_error(*path, file.error()));
  if (extra > 0)
    if (auto room = file->reserve(file->target_size() + extra); !room)
      return std::unexpected(save_error(*path, room.error()));
  return KeysSave(std::move(*path), std::move(*file));
}

support::Result<void> KeysSave::write(const KeyInfo& info) {
  const std::string text = info.render();
  // keys.json, or the file its link names, replaced since the route was decided (an
  // editor's save, `sed -i` over a link, a dotfile manager pointing the link elsewhere):
  // the route is decided again, for the file keys.json is now.
  auto now = keys_target();
  if (!now) return std::unexpected(now.error());
  if (!file_ || *now != path_ || !file_->unchanged()) {
    file_.reset();
    path_ = std::move(*now);
    auto again = replacement_for(path_);
    if (!again) return std::unexpected(save_error(path_, again.error()));
    file_.emplace(std::move(*again));
  }
  auto put = file_->put(text);
  file_.reset();
  if (!put) return std::unexpected(save_error(path_, put.error()));
  return {};
}

}  // namespace pallo_client::keys
