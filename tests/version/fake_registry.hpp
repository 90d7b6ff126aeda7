// A scripted package registry on 127.0.0.1: answers each (method, target) with a fixed
// status, headers and body, 404 otherwise, and records what was asked.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace version_test {

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class FakeRegistry {
 public:
  FakeRegistry() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeRegistry() {
    io_.stop();
    thread_.join();
  }

  void on(const std::string& method, const std::string& target, Answer answer) {
    std::lock_guard lock(mu_);
    script_[{method, target}] = std::move(answer);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
      if (ec) return;
      serve(std::move(socket));
      accept();
    });
  }

  void serve(boost::asio::ip::tcp::socket socket) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(socket, buffer, req, ec);
    if (ec) return;
    std::string method(req.method_string());
    std::string target(req.target());
    Answer answer{404, {}, "not found"};
    {
      std::lock_guard lock(mu_);
      requests_.push_back(method + " " + target);
      if (auto it = script_.find({method, target}); it != script_.end()) answer = it->second;
    }
    std::string raw = "HTTP/1.1 " + std::to_string(answer.status) + " Scripted\r\n";
    for (const auto& [name, value] : answer.headers) raw += name + ": " + value + "\r\n";
    raw += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
    if (method != "HEAD") raw += answer.body;
    boost::asio::write(socket, boost::asio::buffer(raw), ec);
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Answer> script_;
  std::vector<std::string> requests_;
};

// Requests in these tests go to loopback only, never through a proxy.
inline void clear_proxy_environment() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"})
    ::unsetenv(name);
}

}  // namespace version_test
