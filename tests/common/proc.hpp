// What a process holds as the system sees it, for tests that check a process closed what
// it opened and let its threads go: read from /proc.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

namespace test_proc {

// One row of the IPv4 TCP table (/proc/net/tcp): its ports, its state ("01" for
// ESTABLISHED) and its socket's inode.
struct TcpRow {
  unsigned long local = 0, remote = 0;
  std::string state;
  unsigned long inode = 0;
};

// Calls `row` for each row of the table until it returns true.
template <class Row>
void each_tcp_row(Row row) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  auto port = [](const std::string& addr) {
    auto colon = addr.find(':');
    return colon == std::string::npos ? 0ul : std::stoul(addr.substr(colon + 1), nullptr, 16);
  };
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (row(TcpRow{port(local), port(remote), state, inode})) return;
  }
}

// The inodes of the sockets process `pid` holds open ("socket:[inode]" in its fd folder).
inline std::set<unsigned long> socket_inodes(const std::string& pid) {
  std::set<unsigned long> inodes;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + pid + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    char link[64];
    const ssize_t len = ::readlink(it->path().c_str(), link, sizeof link - 1);
    if (len <= 0) continue;
    link[len] = '\0';
    unsigned long inode = 0;
    if (std::sscanf(link, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
  }
  return inodes;
}

// Connections in the ESTABLISHED state whose remote end has port `port`: the client
// sides of the connections open to a server listening there, from every process of the
// network namespace (a child kestrune as well as the test itself).
inline std::size_t established_to(std::uint16_t port) {
  std::size_t n = 0;
  each_tcp_row([&](const TcpRow& r) {
    if (r.state == "01" && r.remote == port) ++n;
    return false;
  });
  return n;
}

// The same, of the connections this process holds alone: a test whose client runs in
// its own process counts nothing of the tests that run beside it.
inline std::size_t established_here(std::uint16_t port) {
  const auto mine = socket_inodes("self");
  std::size_t n = 0;
  each_tcp_row([&](const TcpRow& r) {
    if (r.state == "01" && r.remote == port && mine.contains(r.inode)) ++n;
    return false;
  });
  return n;
}

// The inode of the IPv4 TCP socket whose own port is `local` and whose peer's is
// `remote` (0 when there is none): a connection's end as a process holds it, shown in
// its /proc/<pid>/fd as "socket:[inode]". A socket that a reset has closed leaves the
// table while its descriptor is still open: look it up before.
inline unsigned long tcp_socket_inode(std::uint16_t local, std::uint16_t remote) {
  unsigned long inode = 0;
  each_tcp_row([&](const TcpRow& r) {
    if (r.local == local && r.remote == remote) inode = r.inode;
    return inode != 0;
  });
  return inode;
}

// Whether process `pid` holds the socket with inode `inode` open.
inline bool holds_socket(pid_t pid, unsigned long inode) { return socket_inodes(std::to_string(pid)).contains(inode); }

// The resident memory of process `pid` in KiB (VmRSS; -1 when it cannot be read).
inline long resident_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The threads of process `pid`.
inline std::size_t thread_count(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

// The bytes in the files under directory `dir` that process `pid` holds open, named or
// not (an O_TMPFILE file shows as "<dir>/#<inode> (deleted)").
inline std::uintmax_t bytes_open_under(pid_t pid, const std::filesystem::path& dir) {
  std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::string prefix = dir.string() + "/";
  std::uintmax_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
    char link[4096];
    ssize_t len = ::readlink(it->path().c_str(), link, sizeof link);
    struct stat st {};
    if (len > 0 && std::string_view(link, static_cast<std::size_t>(len)).starts_with(prefix) &&
        ::stat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
      n += static_cast<std::uintmax_t>(st.st_size);
  }
  return n;
}

}  // namespace test_proc
