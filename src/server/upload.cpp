/*
 * Both ways of handing over an upload, a path or base64 text, end here as one string of raw bytes.
 * Each failure comes back as an invalid-request error with a readable reason, so a caller can
 * treat the two sources alike.
 */
#include "server/upload.hpp"

#include <fmt/format.h>

#include "server/rivozud_server.hpp"
#include "support/base64.hpp"
#include "support/os_error.hpp"
#include "support/regular_file.hpp"

namespace server {
namespace {

constexpr std::string_view kCannotRead = "cannot read {}: {}";
constexpr std::string_view kBadBase64 = "`content` is not valid base64: {}";
constexpr std::string_view kNotRegular = "not a regular file";

}  // namespace

std::expected<std::string, McpError> read_upload(const RivozudServer& s, const std::string& file_path,
                                                 std::string_view over_http) {
  // Tested before the path is touched, so the refusal does not depend on whether the file exists.
  if (!s.local_files()) return std::unexpected(invalid_request(std::string(over_http)));
  auto refuse = [&](std::string_view why) {
    return std::unexpected(invalid_request(fmt::format(fmt::runtime(kCannotRead), file_path, why)));
  };
  // Read whole, without a size limit (the caller named the file and sends all of it):
  // a fault is the system's or the file type's.
  auto bytes = support::read_regular_file(file_path);
  if (bytes) return std::move(*bytes);
  if (bytes.error().kind == support::RegularFileFault::Kind::NotRegular) return refuse(kNotRegular);
  return refuse(support::os_error_text(bytes.error().os_error));
}

std::expected<std::string, McpError> decode_content(std::string_view content) {
  // The strict decoder takes no white space at all, so the trim is what lets "aGk=" with a
  // trailing newline decode to "hi".
  auto decoded = support::base64::decode_strict(support::base64::trim_white_space(content));
  if (!decoded) return std::unexpected(invalid_request(fmt::format(fmt::runtime(kBadBase64), decoded.error())));
  return std::move(*decoded);
}

}  // namespace server
