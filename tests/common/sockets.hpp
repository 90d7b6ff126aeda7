// Open TCP connections as the system sees them, for tests that check a process closed
// what it opened: read from /proc/net/tcp, so they cover every process of the machine's
// network namespace (a child kestrune as well as this test).
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace test_sockets {

// Connections in the ESTABLISHED state whose remote end has port `port`: the client
// sides of the connections open to a server listening there.
inline std::size_t established_to(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  std::size_t n = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    auto colon = remote.find(':');
    if (colon == std::string::npos || state != "01") continue;
    if (std::stoul(remote.substr(colon + 1), nullptr, 16) == port) ++n;
  }
  return n;
}

}  // namespace test_sockets
