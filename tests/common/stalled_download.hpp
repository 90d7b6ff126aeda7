// A download that stops half way: a server on 127.0.0.1 that answers its first request
// with the head of a large body and the first part of it, then sends nothing more until
// the client goes away (or the server is dropped).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

namespace test_process {

class StalledDownload {
 public:
  StalledDownload() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_, 4) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~StalledDownload() {
    if (thread_.joinable()) {
      char b = 0;
      (void)!::write(stop_[1], &b, 1);
      thread_.join();
    }
    for (int fd : {listen_, stop_[0], stop_[1]})
      if (fd >= 0) ::close(fd);
  }
  StalledDownload(const StalledDownload&) = delete;
  StalledDownload& operator=(const StalledDownload&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/stalled"; }
  static constexpr std::size_t kSent = 64 * 1024;  // of a body of 1 GB

 private:
  // Waits until `fd` is readable; false when the server is being dropped.
  bool wait(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    return ::poll(p, 2, -1) > 0 && !(p[1].revents & POLLIN);
  }

  void serve() {
    if (!wait(listen_)) return;
    int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos && wait(c)) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n" + std::string(kSent, 'x');
    for (std::size_t off = 0; off < answer.size();) {
      ssize_t n = ::send(c, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    // Nothing more: hold the connection until the client closes it.
    while (wait(c) && ::read(c, buf, sizeof buf) > 0) {
    }
    ::close(c);
  }

  int listen_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace test_process
