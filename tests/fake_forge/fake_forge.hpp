// A scripted stand-in for the forge: an HTTP/1.1 server on 127.0.0.1 (random port, own
// thread) that answers scripted responses per method and path and records every
// request, so a test can check both the answer and exactly what was sent.
//
//   fake_forge::FakeForge forge;            // listening once constructed
//   forge.script("GET", "/api/v1/repos/o/r", {fake_forge::json(200, {{"id", 1}})});
//   ... base URL forge.base_url() ...
//   auto sent = forge.requests();           // method, raw target, headers, body
//   forge.connections();                    // TCP connections that carried them
//
// A route matches by method and either the path (any query) or, when the scripted
// text holds a '?', the exact raw target. Exact targets win over paths; later scripts of
// the same route replace earlier ones. A route with several answers gives them in turn
// and then repeats the last. Unscripted requests get 501 with a short text body.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace fake_forge {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Answer {
  int status = 200;
  Headers headers;
  std::string body;
  // Held back this long before it is sent (other requests are served meanwhile): a
  // slow or, with a long delay, a hanging forge.
  std::chrono::milliseconds delay{0};
  // > 0: a chunked answer that sends `body` this many times, one chunk each
  // (kEndless: until the client goes away).
  std::uint64_t chunks = 0;
};

inline constexpr std::uint64_t kEndless = UINT64_MAX;

// An answer with a JSON body (Content-Type application/json) and extra headers.
Answer json(int status, const nlohmann::json& body, Headers headers = {});
// An answer with a raw body.
Answer raw(int status, std::string body, Headers headers = {});
// No answer at all: the connection is closed once the request was read (status 0),
// so the client sees a transport failure after the request was recorded.
Answer hang_up();
// A chunked answer of `piece` sent `times` times (kEndless: without end).
Answer chunked(int status, std::string piece, std::uint64_t times, Headers headers = {});

struct Recorded {
  std::string method;
  std::string target;  // raw request target, query included
  Headers headers;     // as received
  std::string body;
  // The first header of that name (any letter case).
  std::optional<std::string> header(std::string_view name) const;
};

class FakeForge {
 public:
  FakeForge();  // binds 127.0.0.1:0 and starts serving
  ~FakeForge();
  FakeForge(const FakeForge&) = delete;
  FakeForge& operator=(const FakeForge&) = delete;

  void stop();
  std::uint16_t port() const;
  // "http://127.0.0.1:<port>/"
  std::string base_url() const;

  void script(std::string method, std::string path_or_target, std::vector<Answer> answers);
  std::vector<Recorded> requests() const;
  void clear_requests();

  // Connections that carried a forge request so far (control paths such as
  // /__requests not counted); GET /__connections answers {"connections": n}.
  std::size_t connections() const;
  // Closes every open connection, as a forge does with idle keep-alive connections.
  void drop_connections();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fake_forge
