// A download from start to end, shared by the tools that fetch files from the forge:
// the target checked, its parents made and its file's route chosen (download_target,
// download_writer), the bytes streamed into the writer, the answer. The target is
// replaced only once the whole download is in, or, where it is written in place, by
// one download at a time.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/download_target.hpp"
#include "server/error.hpp"

namespace server {

// Takes each piece of the download in order; false when the file could not take it
// (the fetch should then stop).
using DownloadWrite = std::function<bool(std::string_view piece)>;
// Sends the download request, streaming the body into the writer; its error (the
// forge's, the network's) is the tool's answer unless the file failed first.
using DownloadFetch = std::function<std::expected<void, McpError>(const DownloadWrite&)>;

// Runs `fetch` into the file at `dest_path` (as given, relative to the working
// directory), or, without one, at the final path component of `default_name` in the
// temporary directory (TMPDIR, else /tmp). Before `fetch` runs, a target that
// `check_dest_path` would refuse is refused, the missing parent directories are made
// (one that cannot be made fails the call), and an existing file's route is chosen.
// As a rule a new file is renamed over the target on success (given the old file's
// owner, group and permission bits, less setuid, setgid and sticky) and the answer is
// {"bytes", "filename", "path"}; on any failure the target is left as it was and no
// partial file remains (the directories made for it stay). An existing file that the
// server may not write is never replaced, also when it became so while the download
// ran; a symbolic link at the target is itself replaced. Where the new file could not
// be given back to the target's owner (another user's file, a server that is not
// root), or the target's directory may not be written but the target may, the target
// is written in place instead, never through a symbolic link, and by one download at a
// time: one that finds it held by another is refused before its request. A failure
// then leaves it partly written, and a target removed or replaced meanwhile fails the
// call. File errors are -32603 with the system's text, or a text of ours that names
// the file.
ToolResult write_download(const std::optional<std::string>& dest_path, std::string_view default_name,
                          const DownloadFetch& fetch);

// The default name of a download, learnt from the forge (its own error is the tool's
// answer).
using DownloadName = std::function<std::expected<std::string, McpError>()>;

// The same, for a download whose default name takes a request to learn: `name` runs
// once a given `dest_path` is checked and its parents made, so that a target which
// cannot be written sends nothing at all.
ToolResult write_download(const std::optional<std::string>& dest_path, const DownloadName& name,
                          const DownloadFetch& fetch);

// The last component of a slash-separated path, skipping empty and "." components;
// none when nothing remains or the last one is "..": "refs/v1.zip" -> "v1.zip",
// "x.zip/." -> "x.zip", "a/.." -> none.
std::optional<std::string_view> last_component(std::string_view path);

}  // namespace server
