// The bytes of an upload: a local file named by the caller, or base64 text.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "server/error.hpp"

namespace server {

class RivozudServer;

// The whole content of the regular file at `file_path` (as given; relative to the
// working directory). Over HTTP the server's files are not the caller's: refused with
// `over_http` (-32600). Anything but a regular file (a FIFO would block, a device never
// end) and every read failure are -32600 "cannot read {}: {}".
std::expected<std::string, McpError> read_upload(const RivozudServer& s, const std::string& file_path,
                                                 std::string_view over_http);

// `content` without its surrounding white space, decoded as strict base64; a fault is
// -32600 "`content` is not valid base64: {}".
std::expected<std::string, McpError> decode_content(std::string_view content);

}  // namespace server
