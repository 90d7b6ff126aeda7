// The checks a download's target passes before any request, and the missing parent
// directories made for it then.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "server/error.hpp"
#include "support/replacement.hpp"

namespace server {

class RivozudServer;

// Refuses `dest_path` when the server's files are not the caller's (HTTP transport),
// and, before any request, a path the download cannot write, with the file system's
// own text ("Is a directory (os error 21)"): an empty path, an existing directory, a
// parent that is a file or that does not exist and may not be made (a folder that
// another download makes meanwhile counts as there; a dangling symbolic link does
// not), a name longer than 255 bytes, a path naming a directory (ending in "/", "."
// or ".."), an existing file the server may not write ("Permission denied (os error
// 13)", whatever its directory allows), a directory that may not be written with no
// file there to write in place, or a symbolic link there ("Too many levels of symbolic
// links (os error 40)"), and someone else's symbolic link in a sticky folder that the
// server may not rename over ("Operation not permitted (os error 1)"). A FIFO, a device
// or a socket there, and a path holding a NUL byte, are refused with a text of ours.
// Nothing is made or changed.
std::expected<void, McpError> check_dest_path(const RivozudServer& s, const std::optional<std::string>& dest_path);

// The same checks for a target path, whichever way it was chosen.
std::expected<void, McpError> check_target(const std::string& path);

// The parent of a path as the last slash splits it: "" for a bare name.
std::string_view lexical_parent(std::string_view path);

// Our refusal to write the download to `path`, saying `why`.
std::string target_refusal(std::string_view path, std::string_view why);

// Our refusal of a FIFO, a device or a socket (`mode`) at `path`: opening one could
// block or reach hardware, and replacing one breaks whatever uses it.
std::string special_refusal(std::string_view path, mode_t mode);

// Why the download could not replace `path`, as the tool answers it: the system's text,
// or ours that names the file.
std::string refusal_text(std::string_view path, const support::ReplaceError& why);

// Makes the missing directories above a download's target, outermost first, before its
// request, so that one that cannot be made fails the call before anything is fetched.
// They stay whatever becomes of the download, as `mkdir -p` leaves them: other
// downloads may be writing into them. 0, or the error of the first that could not be
// made.
int make_parent_directories(std::string parent);

}  // namespace server
