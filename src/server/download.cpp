// A download from start to end: the target chosen and checked, its parents made, the
// fetch streamed into the writer, and the tool's answer.
#include "server/download.hpp"

#include <cstdlib>
#include <filesystem>

#include "server/download_writer.hpp"
#include "support/os_error.hpp"
#include "support/utf8.hpp"

namespace server {
namespace {

namespace fs = std::filesystem;

fs::path temp_dir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? fs::path(t) : fs::path("/tmp");
}

}  // namespace

std::optional<std::string_view> last_component(std::string_view path) {
  std::optional<std::string_view> last;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (last == "..") return std::nullopt;
  return last;
}

ToolResult write_download(const std::optional<std::string>& dest_path, std::string_view default_name,
                          const DownloadFetch& fetch) {
  return write_download(
      dest_path, [&]() -> std::expected<std::string, McpError> { return std::string(default_name); }, fetch);
}

ToolResult write_download(const std::optional<std::string>& dest_path, const DownloadName& name_download,
                          const DownloadFetch& fetch) {
  // Checks the target, makes its missing parents and chooses the file's route (taking
  // a target written in place), before any request of its own.
  std::optional<PartFile> file;
  auto prepare = [&](const fs::path& target) -> std::expected<void, McpError> {
    std::string text = target.string();
    if (auto ok = check_target(text); !ok) return ok;
    if (int err = make_parent_directories(std::string(lexical_parent(text))))
      return std::unexpected(internal(support::os_error_text(err)));
    file.emplace(target);
    if (!file->prepare()) return std::unexpected(internal(*file->error()));
    return {};
  };
  std::optional<fs::path> given;
  if (dest_path) {
    given = fs::path(*dest_path);
    if (auto ok = prepare(*given); !ok) return std::unexpected(ok.error());
  }
  auto named = name_download();
  if (!named) return std::unexpected(named.error());
  const std::string& default_name = *named;
  // Only the final component of the default name: a name taken from forge data never
  // places the file outside the temporary directory.
  std::string_view plain = std::string_view(default_name).substr(default_name.rfind('/') + 1);
  fs::path target = given ? *given : temp_dir() / fs::path(std::string(plain));
  if (!given)
    if (auto ok = prepare(target); !ok) return std::unexpected(ok.error());

  auto fetched = fetch([&file](std::string_view piece) { return file->write(piece); });
  // A file that failed stopped the transfer: its error is the cause.
  if (file->error()) return std::unexpected(internal(*file->error()));
  if (!fetched) return std::unexpected(fetched.error());
  if (!file->commit()) return std::unexpected(internal(*file->error()));

  std::string text = target.string();
  auto name = last_component(text);
  std::string filename = name && support::utf8::valid(*name) ? std::string(*name) : std::string(default_name);
  return json(nlohmann::json{{"bytes", file->bytes()}, {"filename", filename}, {"path", support::utf8::lossy(text)}});
}

}  // namespace server
