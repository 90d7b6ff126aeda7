#include "fake_forge/fake_forge.hpp"
#include "support/base64.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace fake_forge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

Answer json(int status, const nlohmann::json& body, Headers headers) {
  headers.emplace_back("Content-Type", "application/json");
  return Answer{status, std::move(headers), body.dump()};
}

Answer raw(int status, std::string body, Headers headers) {
  return Answer{status, std::move(headers), std::move(body)};
}

Answer hang_up() { return Answer{0, {}, {}}; }
Answer chunked(int status, std::string piece, std::uint64_t times, Headers headers) {
  Answer a{status, std::move(headers), std::move(piece)};
  a.chunks = times;
  return a;
}

Answer generated(int status, std::uint64_t size, Headers headers) {
  Answer a{status, std::move(headers), {}};
  a.generated = size;
  return a;
}

std::string generated_bytes(std::uint64_t offset, std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((offset + i) % 65536 % 251);
  return out;
}

namespace {

// One period of the generated body.
const std::string& generated_block() {
  static const std::string block = generated_bytes(0, 65536);
  return block;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

struct Route {
  std::vector<Answer> answers;
  std::size_t next = 0;
};

}  // namespace

std::optional<std::string> Recorded::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

struct FakeForge::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls;  // set when serving https
  std::thread thread;
  std::uint16_t port = 0;

  mutable std::mutex mu;
  std::map<std::pair<std::string, std::string>, Route> by_target, by_path;
  std::vector<Recorded> log;
  std::size_t connections = 0;
  std::size_t resumed = 0;
  std::atomic<std::int64_t> idle_close_ms{0};  // see close_idle_after()

  // One connection, over plain TCP or TLS.
  struct Closable {
    virtual ~Closable() = default;
    virtual void close() = 0;
  };
  template <class Stream>
  struct Session;
  std::vector<std::weak_ptr<Closable>> sessions;  // touched on the io thread only

  Answer answer(const Recorded& r, bool first_on_connection) {
    std::lock_guard lock(mu);
    if (r.method == "GET" && r.target == "/__connections")
      return json(200, {{"connections", connections}});
    if (r.method == "GET" && r.target == "/__requests") {
      nlohmann::json all = nlohmann::json::array();
      for (const auto& q : log) {
        nlohmann::json headers = nlohmann::json::array();
        for (const auto& [k, v] : q.headers) headers.push_back({k, v});
        // The body as text (invalid UTF-8 replaced) and, for binary bodies, in base64.
        auto text = nlohmann::json(q.body).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        all.push_back({{"method", q.method}, {"target", q.target}, {"headers", headers},
                       {"body", nlohmann::json::parse(text)}, {"body_base64", support::base64::encode(q.body)}});
      }
      return json(200, all);
    }
    log.push_back(r);
    if (first_on_connection) ++connections;
    auto path = r.target.substr(0, r.target.find('?'));
    Route* route = nullptr;
    if (auto it = by_target.find({r.method, r.target}); it != by_target.end()) route = &it->second;
    else if (auto it2 = by_path.find({r.method, path}); it2 != by_path.end()) route = &it2->second;
    if (!route || route->answers.empty())
      return raw(501, "fake forge: nothing scripted for " + r.method + " " + r.target);
    const Answer& a = route->answers[std::min(route->next, route->answers.size() - 1)];
    ++route->next;
    return a;
  }

  void close_sessions();

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      std::erase_if(sessions, [](const auto& w) { return w.expired(); });
      if (tls) {
        auto session = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(this, std::move(socket), *tls);
        sessions.push_back(session);
        session->stream.async_handshake(ssl::stream_base::server, [this, session](beast::error_code ec) {
          if (ec) return;
          if (SSL_session_reused(session->stream.native_handle())) {
            std::lock_guard lock(mu);
            ++resumed;
          }
          session->read();
        });
      } else {
        auto session = std::make_shared<Session<beast::tcp_stream>>(this, std::move(socket));
        sessions.push_back(session);
        session->read();
      }
      accept();
    });
  }

  template <class Stream>
  struct Session : Closable, std::enable_shared_from_this<Session<Stream>> {
    using std::enable_shared_from_this<Session<Stream>>::shared_from_this;
    Impl* impl;
    Stream stream;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::string_body>> parser;
    http::response<http::string_body> res;
    std::optional<asio::steady_timer> timer;  // holds back a delayed answer
    bool counted = false;  // has carried a forge request
    std::chrono::steady_clock::time_point idle_since;  // the previous answer went out
    // A chunked answer being streamed.
    std::string head, chunk;
    std::uint64_t chunks_left = 0;
    std::chrono::milliseconds pace{0};

    template <class... Extra>
    Session(Impl* i, tcp::socket s, Extra&... extra) : impl(i), stream(std::move(s), extra...) {}

    tcp::socket& socket() { return beast::get_lowest_layer(stream).socket(); }
    void close() override {
      beast::error_code ignored;
      socket().shutdown(tcp::socket::shutdown_both, ignored);
      socket().close(ignored);
    }

    void read() {
      idle_since = std::chrono::steady_clock::now();
      parser.emplace();
      parser->body_limit(256u * 1024 * 1024);
      http::async_read(stream, buffer, *parser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) {
          beast::error_code ignored;
          self->socket().shutdown(tcp::socket::shutdown_send, ignored);
          return;
        }
        self->handle();
      });
    }

    void handle() {
      if (auto idle = impl->idle_close_ms.load();
          idle > 0 && std::chrono::steady_clock::now() - idle_since >= std::chrono::milliseconds(idle)) {
        close();
        return;
      }
      auto& req = parser->get();
      Recorded r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      r.body = req.body();
      bool first = !counted && !r.target.starts_with("/__");
      counted = counted || first;
      Answer a = impl->answer(r, first);
      if (a.status == 0) {  // hang_up(): the connection ends without an answer
        beast::error_code ignored;
        socket().shutdown(tcp::socket::shutdown_both, ignored);
        socket().close(ignored);
        return;
      }
      if (a.chunks > 0) return send_chunked(std::move(a));
      if (a.generated > 0) return write_generated(a, req.keep_alive());
      res = {};
      res.version(11);
      res.result(static_cast<unsigned>(a.status));
      for (const auto& [k, v] : a.headers) res.insert(k, v);
      res.body() = a.body;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      held_by(std::move(a.gate), a.delay);
    }

    // Writes the answer once `gate` (where there is one) has opened and `delay` passed.
    void held_by(std::shared_ptr<Gate> gate, std::chrono::milliseconds delay) {
      if (gate && !gate->opened()) {
        timer.emplace(socket().get_executor(), std::chrono::milliseconds(5));
        timer->async_wait([self = shared_from_this(), gate = std::move(gate), delay](beast::error_code ec) mutable {
          if (!ec) self->held_by(std::move(gate), delay);
        });
        return;
      }
      if (delay.count() > 0) {
        timer.emplace(socket().get_executor(), delay);
        timer->async_wait([self = shared_from_this()](beast::error_code) { self->write(); });
        return;
      }
      write();
    }

    void write() {
      http::async_write(stream, res, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return;
        if (!self->res.keep_alive()) {
          beast::error_code ignored;
          self->socket().shutdown(tcp::socket::shutdown_send, ignored);
          return;
        }
        self->read();
      });
    }

    // Writes the head by hand: beast's serializer would want the whole body.
    void send_chunked(Answer a) {
      head = "HTTP/1.1 " + std::to_string(a.status) + " " +
             std::string(http::obsolete_reason(static_cast<http::status>(a.status))) + "\r\n";
      for (const auto& [k, v] : a.headers) head += k + ": " + v + "\r\n";
      head += "Transfer-Encoding: chunked\r\n\r\n";
      std::ostringstream size;
      size << std::hex << a.body.size();
      chunk = size.str() + "\r\n" + a.body + "\r\n";
      chunks_left = a.chunks;
      pace = a.pace;
      asio::async_write(stream, asio::buffer(head), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (!ec) self->next_chunk();
      });
    }

    void next_chunk() {
      if (chunks_left == 0) {
        head = "0\r\n\r\n";
        asio::async_write(stream, asio::buffer(head), [self = shared_from_this()](beast::error_code ec, std::size_t) {
          if (!ec) self->read();
        });
        return;
      }
      if (chunks_left != kEndless) --chunks_left;
      if (pace.count() > 0) {
        timer.emplace(socket().get_executor(), pace);
        timer->async_wait([self = shared_from_this()](beast::error_code ec) {
          if (!ec) self->write_chunk();
        });
        return;
      }
      write_chunk();
    }

    void write_chunk() {
      asio::async_write(stream, asio::buffer(chunk), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (!ec) self->next_chunk();  // a client that gave up ends the stream
      });
    }

    // The head as text, then the generated body one block at a time.
    std::uint64_t left = 0;
    bool keep = false;

    void write_generated(const Answer& a, bool keep_alive) {
      head = "HTTP/1.1 " + std::to_string(a.status) + " Generated\r\n";
      for (const auto& [k, v] : a.headers) head += k + ": " + v + "\r\n";
      head += "Content-Length: " + std::to_string(a.generated) + "\r\n";
      head += keep_alive ? "\r\n" : "Connection: close\r\n\r\n";
      left = a.generated;
      keep = keep_alive;
      asio::async_write(stream, asio::buffer(head), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (!ec) self->write_block();
      });
    }

    void write_block() {
      if (left == 0) {
        if (keep) return read();
        beast::error_code ignored;
        socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      // Each block starts at a multiple of its length, so the pattern continues.
      const std::string& block = generated_block();
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
      left -= n;
      asio::async_write(stream, asio::buffer(block.data(), n), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (!ec) self->write_block();
      });
    }
  };
};

void FakeForge::Impl::close_sessions() {
  for (const auto& w : sessions)
    if (auto s = w.lock()) s->close();
  sessions.clear();
}

FakeForge::FakeForge(Tls tls) : FakeForge() {
  // Set before the first connection is accepted: accept() runs on the io thread and
  // reads it only once a connection arrives.
  auto& context = impl_->tls.emplace(ssl::context::tls_server);
  context.use_certificate_chain_file(tls.cert_file);
  context.use_private_key_file(tls.key_file, ssl::context::pem);
}

FakeForge::FakeForge() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeForge::~FakeForge() { stop(); }

void FakeForge::stop() {
  if (!impl_->thread.joinable()) return;
  asio::post(impl_->io, [this] {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    // As a forge process that ends: its connections close too, so a client holding one
    // sees it gone instead of waiting on it.
    impl_->close_sessions();
    impl_->io.stop();
  });
  impl_->thread.join();
}

std::uint16_t FakeForge::port() const { return impl_->port; }

std::string FakeForge::base_url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port) + "/";
}

// ---- a throwaway CA ---------------------------------------------------------------------

namespace {

void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("fake forge: failed: " + command);
}

}  // namespace

TestCa TestCa::make() {
  namespace fs = std::filesystem;
  std::random_device rd;
  fs::path dir = fs::temp_directory_path() / ("fake-forge-ca-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(dir);
  TestCa ca;
  ca.dir_ = dir.string();
  ca.ca_ = (dir / "ca.pem").string();
  ca.remover_ = std::shared_ptr<void>(nullptr, [dir](void*) {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  });
  const std::string d = ca.dir_;
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=fake-forge-test-ca"
      " -keyout " + d + "/ca.key -out " + d + "/ca.pem");
  run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 -keyout " + d +
      "/server.key -out " + d + "/server.csr");
  {
    std::ofstream ext(d + "/server.ext");
    ext << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  }
  run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -days 2"
      " -extfile " + d + "/server.ext -out " + d + "/server.pem");
  return ca;
}

std::string TestCa::bundle_with(const std::string& first) const {
  std::string out = dir_ + "/bundle.pem";
  std::ifstream a(first, std::ios::binary), b(ca_, std::ios::binary);
  std::ofstream o(out, std::ios::binary | std::ios::trunc);
  o << a.rdbuf() << "\n" << b.rdbuf();
  return out;
}

void FakeForge::script(std::string method, std::string path_or_target, std::vector<Answer> answers) {
  std::lock_guard lock(impl_->mu);
  auto& table = path_or_target.find('?') != std::string::npos ? impl_->by_target : impl_->by_path;
  table[{std::move(method), std::move(path_or_target)}] = Route{std::move(answers), 0};
}

std::vector<Recorded> FakeForge::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

void FakeForge::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

std::size_t FakeForge::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

std::size_t FakeForge::resumed_sessions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->resumed;
}

void FakeForge::drop_connections() {
  std::promise<void> done;
  asio::post(impl_->io, [&] {
    impl_->close_sessions();
    done.set_value();
  });
  done.get_future().wait();
}

void FakeForge::close_idle_after(std::chrono::milliseconds period) { impl_->idle_close_ms = period.count(); }

}  // namespace fake_forge
