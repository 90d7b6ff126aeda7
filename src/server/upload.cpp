#include "server/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "server/rivozud_server.hpp"
#include "support/base64.hpp"
#include "support/os_error.hpp"
#include "support/unique_fd.hpp"

namespace server {
namespace {

constexpr std::string_view kCannotRead = "cannot read {}: {}";
constexpr std::string_view kBadBase64 = "`content` is not valid base64: {}";
constexpr std::string_view kNotRegular = "not a regular file";

}  // namespace

std::expected<std::string, McpError> read_upload(const RivozudServer& s, const std::string& file_path,
                                                 std::string_view over_http) {
  if (!s.local_files()) return std::unexpected(invalid_request(std::string(over_http)));
  auto refuse = [&](std::string_view why) {
    return std::unexpected(invalid_request(fmt::format(fmt::runtime(kCannotRead), file_path, why)));
  };
  // O_NONBLOCK: opening a FIFO must not wait for a writer; the type is checked next.
  support::UniqueFd fd(::open(file_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return refuse(support::os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return refuse(support::os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return refuse(support::os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return refuse(kNotRegular);

  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse(support::os_error_text(errno));
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

std::expected<std::string, McpError> decode_content(std::string_view content) {
  auto decoded = support::base64::decode_strict(support::base64::trim_white_space(content));
  if (!decoded) return std::unexpected(invalid_request(fmt::format(fmt::runtime(kBadBase64), decoded.error())));
  return std::move(*decoded);
}

}  // namespace server
