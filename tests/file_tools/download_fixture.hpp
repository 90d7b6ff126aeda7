// What the download tests share: a fetch that hands over fixed pieces, the answer's
// JSON, a socket node, and what lstat sees at a path.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "file_tools/fixture.hpp"
#include "server/download.hpp"

namespace file_tools {

using server::DownloadWrite;
using server::McpError;

// A fetch that hands over the pieces in order, then answers `outcome`.
inline server::DownloadFetch pieces(std::vector<std::string> parts, std::expected<void, McpError> outcome = {}) {
  return [parts, outcome](const DownloadWrite& write) -> std::expected<void, McpError> {
    for (const auto& p : parts)
      if (!write(p)) return std::unexpected(McpError{-32603, "transfer aborted"});
    return outcome;
  };
}

inline json written(const server::ToolResult& r) {
  EXPECT_TRUE(r.has_value()) << error_text(r);
  return r ? json::parse(*r) : json();
}

// A socket bound at `path` (closed again: the node stays).
inline void make_socket(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  ::close(fd);
}

// What lstat sees at a path: type and inode, to tell that it was left as it was.
inline std::pair<mode_t, ino_t> node(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {0, 0};
  return {st.st_mode & S_IFMT, st.st_ino};
}

}  // namespace file_tools
