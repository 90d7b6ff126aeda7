// A bare HTTP/1.1 client for the transport tests: raw request bytes out (so a test can
// send any header it likes), the answer parsed by Beast. Loopback only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

namespace http_test {

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::optional<std::string> header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
};

// One TCP connection to 127.0.0.1:port with a receive time-out; `receive_buffer`, when
// given, shrinks the socket's receive buffer (a client that holds little unread).
class Conn {
 public:
  explicit Conn(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    // Requests are small writes answered at once: without this, Nagle's algorithm
    // meets the server's delayed acknowledgement and each round trip waits ~40 ms.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect");
    }
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Closes the connection with a reset, as a client that crashed or dropped off the
  // network leaves it: the server's next write fails at once.
  void abort() {
    linger reset{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd_);
    fd_ = -1;
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The connection's own port: with the server's, it names the server's end.
  std::uint16_t local_port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
  }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the server may close early (401 before a body); the answer tells
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads until `needle` has arrived (true) or the connection ends / times out (false).
  bool read_until(std::string_view needle) {
    while (received_.find(needle) == std::string::npos) {
      if (!read_more()) return false;
    }
    return true;
  }
  // Reads until the peer closes; true when it did before the time-out.
  bool read_to_end() {
    for (;;) {
      ssize_t n = read_some();
      if (n == 0) return true;
      if (n < 0) return false;
    }
  }
  // One read of what has arrived (at most 64 KiB): the bytes read, 0 at the end, -1 on
  // a time-out or an error.
  ssize_t read_some() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) received_.append(buf, static_cast<std::size_t>(n));
    return n;
  }
  // Reads exactly one complete response (needs Content-Length or chunked framing).
  Response read_response() {
    namespace bhttp = boost::beast::http;
    for (;;) {
      bhttp::response_parser<bhttp::string_body> parser;
      parser.eager(true);
      parser.body_limit(1u << 30);
      boost::beast::error_code ec;
      std::size_t used = 0;
      std::string_view rest = received_;
      while (!rest.empty() && !parser.is_done()) {
        std::size_t n = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
        if (ec == bhttp::error::need_more) { ec = {}; break; }
        if (ec) throw std::runtime_error("bad response: " + ec.message());
        used += n;
        rest.remove_prefix(n);
        if (n == 0) break;
      }
      if (parser.is_done()) {
        received_.erase(0, used);
        Response r;
        auto msg = parser.release();
        r.status = static_cast<int>(msg.result_int());
        for (auto& f : msg) {
          std::string name(f.name_string());
          for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          r.headers.emplace(name, std::string(f.value()));
        }
        r.body = std::move(msg.body());
        return r;
      }
      if (!read_more()) throw std::runtime_error("connection ended before a whole response: " + received_);
    }
  }
  const std::string& received() const { return received_; }

 private:
  bool read_more() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    received_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string received_;
};

// A request text: method, target, header lines (each "Name: value"), body.
inline std::string request(std::string_view method, std::string_view target, const std::vector<std::string>& headers,
                           std::string_view body = {}) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  if (!body.empty() || method == "POST") out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

inline Response round_trip(std::uint16_t port, std::string_view raw) {
  Conn c(port);
  c.send(raw);
  return c.read_response();
}

// The JSON-RPC messages carried by an event-stream body (data lines of each event).
inline std::vector<nlohmann::json> sse_messages(std::string_view body) {
  std::vector<nlohmann::json> out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    auto end = body.find("\n\n", pos);
    if (end == std::string_view::npos) end = body.size();
    std::string_view event = body.substr(pos, end - pos);
    std::string data;
    std::size_t lp = 0;
    while (lp < event.size()) {
      auto le = event.find('\n', lp);
      if (le == std::string_view::npos) le = event.size();
      std::string_view line = event.substr(lp, le - lp);
      if (line.substr(0, 5) == "data:") {
        std::string_view v = line.substr(5);
        if (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        if (!data.empty()) data += '\n';
        data += v;
      }
      lp = le + 1;
    }
    if (!data.empty()) out.push_back(nlohmann::json::parse(data));
    pos = end + 2;
  }
  return out;
}

}  // namespace http_test
