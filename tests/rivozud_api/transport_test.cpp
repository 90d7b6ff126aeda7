// The forge client's transport: connections kept across requests and calls, the limit
// on what one answer may hold, and how downloads follow redirects and take encodings.
#include <gtest/gtest.h>

#include <boost/beast/zlib/deflate_stream.hpp>
#include <boost/crc.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "fake_forge/fake_forge.hpp"
#include "rivozud-api/client.hpp"
#include "rivozud-api/handle_pool.hpp"
#include "support/call_context.hpp"
#include "tests/common/proc.hpp"

namespace {

using nlohmann::json;
using rivozud::Client;
using rivozud::ErrorKind;

constexpr std::string_view kLimitText = "the response from rivozud exceeded the 256 MiB limit";

Client client(const fake_forge::FakeForge& forge, std::string token) {
  auto base = support::Url::parse(forge.base_url());
  EXPECT_TRUE(base.has_value());
  auto c = Client::create(*base, std::move(token));
  EXPECT_TRUE(c.has_value());
  return *c;
}

// A CA made for this test binary, which the client trusts through SSL_CERT_FILE (set
// before the first https request, while no other thread reads the environment).
const fake_forge::TestCa& test_ca() {
  static const fake_forge::TestCa ca = [] {
    auto made = fake_forge::TestCa::make();
    ::setenv("SSL_CERT_FILE", made.ca_file().c_str(), 1);
    return made;
  }();
  return ca;
}

// A fake forge over plain HTTP or over https.
std::unique_ptr<fake_forge::FakeForge> make_forge(bool https) {
  return https ? std::make_unique<fake_forge::FakeForge>(test_ca().tls()) : std::make_unique<fake_forge::FakeForge>();
}

json issue(int number, std::string body = "") { return {{"number", number}, {"body", std::move(body)}}; }

fake_forge::Answer page(json items, std::string total) {
  return fake_forge::json(200, std::move(items), {{"x-total-count", std::move(total)}});
}

// ---- connections ---------------------------------------------------------------------

TEST(ForgeConnections, PagesAndLaterCallsTravelOverOneConnection) {
  fake_forge::FakeForge forge;
  forge.script("GET", "/api/v1/repos/o/r/issues", {page({issue(1)}, "3")});
  forge.script("GET", "/api/v1/repos/o/r/issues?page=2", {page({issue(2)}, "3")});
  forge.script("GET", "/api/v1/repos/o/r/issues?page=3", {page({issue(3)}, "3")});
  forge.script("GET", "/api/v1/repos/o/r", {fake_forge::json(200, {{"id", 7}})});

  // Each client stands for one tool call with its own credentials.
  auto all = client(forge, "first").get("/repos/{owner}/{repo}/issues", {"o", "r"}).all("Issue");
  ASSERT_TRUE(all.has_value()) << all.error().display();
  EXPECT_EQ(all->size(), 3u);
  auto repo = client(forge, "second").get("/repos/{owner}/{repo}", {"o", "r"}).record("Repository");
  ASSERT_TRUE(repo.has_value()) << repo.error().display();
  auto anonymous = Client::create(client(forge, "x").base(), std::nullopt);
  ASSERT_TRUE(anonymous->get("/repos/{owner}/{repo}", {"o", "r"}).record("Repository").has_value());

  EXPECT_EQ(forge.connections(), 1u);
  // The transport is kept, nothing of a request is: each carries its own credentials.
  auto sent = forge.requests();
  ASSERT_EQ(sent.size(), 5u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sent[i].header("Authorization"), "token first");
  EXPECT_EQ(sent[3].header("Authorization"), "token second");
  EXPECT_EQ(sent[4].header("Authorization"), std::nullopt);
}

TEST(ForgeConnections, ConnectionClosedByTheForgeIsReplaced) {
  fake_forge::FakeForge forge;
  forge.script("GET", "/api/v1/repos/o/r", {fake_forge::json(200, {{"id", 7}})});
  forge.script("DELETE", "/api/v1/repos/o/r", {fake_forge::raw(204, "")});
  auto api = client(forge, "t");
  ASSERT_TRUE(api.get("/repos/{owner}/{repo}", {"o", "r"}).none().has_value());
  forge.drop_connections();
  auto r = api.del("/repos/{owner}/{repo}", {"o", "r"}).none();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(forge.connections(), 2u);
  EXPECT_EQ(forge.requests().size(), 2u);  // the DELETE went out once
}

constexpr std::string_view kNotSentAgain =
    "the connection to the forge closed before an answer; the request was not sent again";

rivozud::Request write_request(const Client& api, const std::string& method, const std::string& path_template,
                               std::vector<rivozud::PathArg> args) {
  auto write = method == "POST"    ? api.post(path_template, std::move(args))
               : method == "PUT"   ? api.put(path_template, std::move(args))
               : method == "PATCH" ? api.patch(path_template, std::move(args))
                                   : api.del(path_template, std::move(args));
  if (method != "DELETE") write.body(rivozud::Json{{"x", 1}});
  return write;
}

struct WriteCase {
  std::string method, path_template, path;
  std::vector<rivozud::PathArg> args;
  int success;
  fake_forge::Answer answer() const { return fake_forge::raw(success, ""); }
};

const WriteCase kWrites[] = {
    {"POST", "/orgs", "/api/v1/orgs", {}, 201},
    {"PUT", "/repos/{owner}/{repo}/topics/{topic}", "/api/v1/repos/o/r/topics/t", {"o", "r", "t"}, 204},
    {"PATCH", "/orgs/{org}", "/api/v1/orgs/x", {"x"}, 200},
    {"DELETE", "/orgs/{org}", "/api/v1/orgs/x", {"x"}, 204},
};

// Writes travel over the kept connection like reads: a read, every kind of write in
// turn, and a read again share one connection.
TEST(ForgeConnections, SequentialWritesReuseTheKeptConnection) {
  for (bool https : {false, true}) {
    SCOPED_TRACE(https ? "https" : "http");
    auto served = make_forge(https);
    auto& forge = *served;
    forge.script("GET", "/api/v1/repos/o/r", {fake_forge::json(200, {{"id", 7}})});
    for (const auto& c : kWrites) forge.script(c.method, c.path, {c.answer()});
    auto api = client(forge, "t");
    ASSERT_TRUE(api.get("/repos/{owner}/{repo}", {"o", "r"}).none().has_value());
    for (int round = 0; round < 3; ++round)
      for (const auto& c : kWrites) {
        auto r = write_request(api, c.method, c.path_template, c.args).none();
        ASSERT_TRUE(r.has_value()) << c.method << ": " << r.error().display();
      }
    ASSERT_TRUE(api.get("/repos/{owner}/{repo}", {"o", "r"}).none().has_value());
    EXPECT_EQ(forge.requests().size(), 14u);
    EXPECT_EQ(forge.connections(), 1u);
  }
}

// A write whose kept connection dies before the answer is not sent again: the forge may
// have applied it. The forge reads the write and closes without answering, and would
// answer a second copy with success. A read in the same place is sent once more on a new
// connection, as HTTP allows for it.
TEST(ForgeConnections, WriteOnADroppedConnectionIsSentOnce) {
  for (bool https : {false, true}) {
    SCOPED_TRACE(https ? "https" : "http");
    for (const auto& c : kWrites) {
      SCOPED_TRACE(c.method);
      auto served = make_forge(https);
      auto& forge = *served;
      forge.script("GET", "/api/v1/repos/o/r", {fake_forge::json(200, {{"id", 7}})});
      forge.script(c.method, c.path, {c.answer(), fake_forge::hang_up(), c.answer()});
      auto api = client(forge, "t");
      ASSERT_TRUE(api.get("/repos/{owner}/{repo}", {"o", "r"}).none().has_value());
      // The first write shows the connection is kept for writes too; the second is cut off.
      ASSERT_TRUE(write_request(api, c.method, c.path_template, c.args).none().has_value());
      EXPECT_EQ(forge.connections(), 1u);
      auto r = write_request(api, c.method, c.path_template, c.args).none();
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, ErrorKind::Transport);
      EXPECT_EQ(r.error().display(), kNotSentAgain);
      auto sent = forge.requests();
      ASSERT_EQ(sent.size(), 3u);
      EXPECT_EQ(sent[2].method + " " + sent[2].target, c.method + " " + c.path);
      // Reads, and writes, still travel over a kept connection afterwards.
      ASSERT_TRUE(api.get("/repos/{owner}/{repo}", {"o", "r"}).none().has_value());
      ASSERT_TRUE(write_request(api, c.method, c.path_template, c.args).none().has_value());
      EXPECT_EQ(forge.requests().size(), 5u);
      EXPECT_EQ(forge.connections(), 2u);
    }
    for (std::string method : {"GET", "HEAD"}) {
      SCOPED_TRACE(method);
      auto served = make_forge(https);
      auto& forge = *served;
      auto answer = fake_forge::raw(200, "");  // no body, as a HEAD answer has none
      forge.script(method, "/api/v1/repos/o/r", {answer, fake_forge::hang_up(), answer});
      auto api = client(forge, "t");
      for (int i = 0; i < 2; ++i) {
        auto r = api.send_raw(method, *support::Url::parse(forge.base_url() + "api/v1/repos/o/r"));
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(r->status, 200);
      }
      EXPECT_EQ(forge.requests().size(), 3u);
      EXPECT_EQ(forge.connections(), 2u);
    }
  }
}

// A write goes out on a kept connection only while that has been idle briefly: less than
// the write idle limit and less than half the keep-alive timeout the forge announced. A
// forge closing idle connections drops the request that meets its close, which a write
// on a stale connection would run into (and, sent once, fail). Reads are unchanged:
// libcurl sends one that met a closing connection again on a new one.
TEST(ForgeConnections, AWriteAfterAnIdleGapTakesANewConnection) {
  using ms = std::chrono::milliseconds;
  struct Case {
    std::string name;
    bool https;
    std::string keep_alive;  // the Keep-Alive header of the forge's answers, "" for none
    ms forge_closes;         // the forge's idle close (0: never)
    ms limit;                // the write idle limit
    ms gap;                  // between the read and the next request
    bool write;              // the next request is a write (else a read)
    std::size_t connections;
  } cases[] = {
      {"back-to-back read then write", false, "", ms(0), rivozud::handle_pool::kWriteIdleLimit, ms(0), true, 1},
      {"past half the announced timeout", false, "timeout=1", ms(1000), rivozud::handle_pool::kWriteIdleLimit, ms(600), true, 2},
      {"past half the announced timeout, https", true, "timeout=1", ms(1000), rivozud::handle_pool::kWriteIdleLimit, ms(600), true, 2},
      {"within half the announced timeout", false, "max=100, Timeout = 1", ms(1000), rivozud::handle_pool::kWriteIdleLimit, ms(100), true, 1},
      {"past the limit without a header, forge closing", false, "", ms(2000), rivozud::handle_pool::kWriteIdleLimit, ms(2100), true, 2},
      {"a long announced timeout does not lift the limit", false, "timeout=30, max=100", ms(400), ms(300), ms(500), true, 2},
      {"an unreadable header leaves the limit alone", false, "timeout=soon", ms(0), rivozud::handle_pool::kWriteIdleLimit, ms(600), true, 1},
      {"a read meeting the close is sent again", false, "", ms(400), ms(300), ms(500), false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto served = make_forge(c.https);
    auto& forge = *served;
    fake_forge::Headers headers;
    if (!c.keep_alive.empty()) headers.emplace_back("Keep-Alive", c.keep_alive);
    forge.script("GET", "/api/v1/repos/o/r", {fake_forge::json(200, {{"id", 7}}, headers)});
    forge.script("DELETE", "/api/v1/orgs/x", {fake_forge::raw(204, "", headers)});
    forge.close_idle_after(c.forge_closes);
    rivozud::handle_pool::set_write_idle_limit(c.limit);
    auto api = client(forge, "t");
    ASSERT_TRUE(api.get("/repos/{owner}/{repo}", {"o", "r"}).none().has_value());
    std::this_thread::sleep_for(c.gap);
    auto r = c.write ? api.del("/orgs/{org}", {"x"}).none() : api.get("/repos/{owner}/{repo}", {"o", "r"}).none();
    rivozud::handle_pool::set_write_idle_limit(rivozud::handle_pool::kWriteIdleLimit);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(forge.requests().size(), 2u);  // each request reached the forge once
    EXPECT_EQ(forge.connections(), c.connections);
  }
}

TEST(ForgeConnections, KeepAliveTimeouts) {
  struct Case {
    std::string value;
    std::optional<long> seconds;
  } cases[] = {
      {"timeout=5, max=100", 5},
      {"max=100,timeout=5", 5},
      {"  TimeOut = 5 ", 5},
      {"timeout=0", 0},
      {"timeout=99999999999999999999999", 24 * 3600},
      {"max=100", std::nullopt},
      {"", std::nullopt},
      {"timeout=", std::nullopt},
      {"timeout=-1", std::nullopt},
      {"timeout=5s", std::nullopt},
      {"timeout", std::nullopt},
      {"timeouts=5", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = rivozud::keep_alive_timeout(c.value);
    EXPECT_EQ(t ? std::optional<long>(t->count()) : std::nullopt, c.seconds) << c.value;
  }
}

// A new connection to an https forge resumes the TLS session of an earlier one.
TEST(ForgeConnections, TlsSessionsResume) {
  auto served = make_forge(true);
  auto& forge = *served;
  forge.script("GET", "/api/v1/repos/o/r", {fake_forge::json(200, {{"id", 7}})});
  auto api = client(forge, "t");
  ASSERT_TRUE(api.get("/repos/{owner}/{repo}", {"o", "r"}).none().has_value());
  forge.drop_connections();
  ASSERT_TRUE(api.get("/repos/{owner}/{repo}", {"o", "r"}).none().has_value());
  EXPECT_EQ(forge.connections(), 2u);
  EXPECT_EQ(forge.resumed_sessions(), 1u);
}

// The trust store is read by the first https connection and shared by every later one:
// a CA file replaced by garbage afterwards leaves new connections verifying as before.
TEST(ForgeConnections, NewConnectionsVerifyAgainstTheStoreReadOnce) {
  const std::string ca = test_ca().ca_file();
  const std::string copy = ca + ".read-once.pem";
  std::filesystem::copy_file(ca, copy, std::filesystem::copy_options::overwrite_existing);
  ::setenv("SSL_CERT_FILE", copy.c_str(), 1);  // a location no request has read yet
  std::shared_ptr<void> restore(nullptr, [&ca](void*) { ::setenv("SSL_CERT_FILE", ca.c_str(), 1); });
  auto call = [](const fake_forge::FakeForge& forge) {
    return client(forge, "t").get("/repos/{owner}/{repo}", {"o", "r"}).none();
  };
  fake_forge::FakeForge first(test_ca().tls());
  first.script("GET", "/api/v1/repos/o/r", {fake_forge::json(200, {{"id", 7}})});
  auto r = call(first);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  std::ofstream(copy, std::ios::trunc) << "not a certificate\n";
  // Another forge (another port): a new connection, with no TLS session to resume.
  fake_forge::FakeForge second(test_ca().tls());
  second.script("GET", "/api/v1/repos/o/r", {fake_forge::json(200, {{"id", 7}})});
  r = call(second);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(second.connections(), 1u);
}

// Connections left idle by a burst of calls are closed after the idle period, down to a
// few kept warm for the next calls.
TEST(ForgeConnections, IdleConnectionsCloseAfterTheIdlePeriod) {
  constexpr std::size_t kCalls = 10;
  for (bool https : {false, true}) {
    SCOPED_TRACE(https ? "https" : "http");
    auto served = make_forge(https);
    auto& forge = *served;
    auto slow = fake_forge::json(200, {{"id", 7}});
    slow.delay = std::chrono::milliseconds(300);  // the calls overlap: one connection each
    forge.script("GET", "/api/v1/repos/o/r", {slow});
    auto api = client(forge, "t");
    rivozud::handle_pool::set_idle_period(std::chrono::milliseconds(500));
    std::vector<std::thread> calls;
    std::atomic<int> answered = 0;
    for (std::size_t i = 0; i < kCalls; ++i)
      calls.emplace_back([&] { answered += api.get("/repos/{owner}/{repo}", {"o", "r"}).none().has_value(); });
    for (auto& t : calls) t.join();
    EXPECT_EQ(answered, static_cast<int>(kCalls));
    EXPECT_EQ(test_proc::established_here(forge.port()), kCalls);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(test_proc::established_here(forge.port()), kCalls);  // not idle long enough yet
    for (int i = 0; i < 300 && test_proc::established_here(forge.port()) > rivozud::handle_pool::kIdleFloor; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(test_proc::established_here(forge.port()), rivozud::handle_pool::kIdleFloor);
    rivozud::handle_pool::set_idle_period(rivozud::handle_pool::kIdlePeriod);
    // The kept ones still serve.
    forge.script("GET", "/api/v1/repos/o/r", {fake_forge::json(200, {{"id", 7}})});
    ASSERT_TRUE(api.get("/repos/{owner}/{repo}", {"o", "r"}).none().has_value());
    EXPECT_EQ(forge.connections(), kCalls);
  }
}

// A write that the forge does not answer on a connection of its own (nothing was reused,
// so libcurl would not resend it anyway) fails with the transport's text.
TEST(ForgeConnections, WriteOnANewConnectionThatDiesFailsWithTheTransportText) {
  fake_forge::FakeForge forge;
  forge.script("DELETE", "/api/v1/orgs/x", {fake_forge::hang_up()});
  auto r = client(forge, "t").del("/orgs/{org}", {"x"}).none();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().display().find("Empty reply from server"), std::string::npos) << r.error().display();
  EXPECT_EQ(forge.requests().size(), 1u);
}

TEST(ForgeConnections, ConcurrentCallsKeepTheirOwnCredentials) {
  fake_forge::FakeForge forge;
  constexpr int kThreads = 8, kCalls = 25;
  for (int t = 0; t < kThreads; ++t)
    forge.script("GET", "/api/v1/repos/o/r" + std::to_string(t), {fake_forge::json(200, {{"id", t}})});
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        auto r = client(forge, "tok" + std::to_string(t))
                     .get("/repos/{owner}/{repo}", {"o", "r" + std::to_string(t)})
                     .raw_json();
        if (!r || (*r)["id"] != t) ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  auto sent = forge.requests();
  ASSERT_EQ(sent.size(), std::size_t{kThreads * kCalls});
  for (const auto& r : sent)
    EXPECT_EQ(r.header("Authorization"), "token tok" + r.target.substr(r.target.rfind('r') + 1)) << r.target;
  // Handles are kept: far fewer connections than requests.
  EXPECT_LE(forge.connections(), std::size_t{kThreads});
}

// ---- the answer limit ----------------------------------------------------------------

// A gzip body of `mib` MiB of zeros (about 1 KiB per MiB). Each MiB is deflated after a
// full flush, so its blocks need nothing before them and one of them can be repeated.
std::string gzip_zeros(std::size_t mib) {
  namespace zlib = boost::beast::zlib;
  const std::string zeros(std::size_t{1} << 20, '\0');
  std::string block(std::size_t{1} << 16, '\0');
  zlib::deflate_stream ds;
  ds.reset(9, 15, 8, zlib::Strategy::normal);
  zlib::z_params zs{};
  zs.next_in = zeros.data();
  zs.avail_in = zeros.size();
  zs.next_out = block.data();
  zs.avail_out = block.size();
  boost::system::error_code ec;
  ds.write(zs, zlib::Flush::full, ec);
  EXPECT_EQ(zs.avail_in, 0u);
  block.resize(zs.total_out);

  boost::crc_32_type crc;
  std::string out("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);
  for (std::size_t i = 0; i < mib; ++i) {
    out += block;
    crc.process_bytes(zeros.data(), zeros.size());
  }
  out += std::string("\x03\0", 2);  // an empty final block
  auto le32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  le32(crc.checksum());
  le32(static_cast<std::uint32_t>(mib << 20));
  return out;
}

TEST(ForgeAnswerLimit, OversizedAnswersFailAndTheNextRequestWorks) {
  const std::string mib(std::size_t{1} << 20, 'x');
  struct Case {
    std::string name;
    fake_forge::Answer answer;
    bool collection;
  };
  std::vector<Case> cases = {
      {"endless chunked body", fake_forge::chunked(200, "[" + std::string(1 << 20, ' '), fake_forge::kEndless), false},
      {"gzip body decoding past the limit",
       fake_forge::raw(200, gzip_zeros(300), {{"Content-Encoding", "gzip"}, {"Content-Type", "application/json"}}),
       false},
      {"collection without end, one item per page", page({issue(1, mib)}, "1000000000000"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_forge::FakeForge forge;
    forge.script("GET", "/api/v1/repos/o/r/issues", {c.answer});
    forge.script("GET", "/api/v1/repos/o/r", {fake_forge::json(200, {{"id", 7}})});
    auto api = client(forge, "t");
    auto request = api.get("/repos/{owner}/{repo}/issues", {"o", "r"});
    auto r = c.collection ? request.all("Issue") : request.list("Issue");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::TooLarge);
    EXPECT_EQ(r.error().display(), kLimitText);
    if (c.collection) {
      // Every page counted toward one limit: it ended after about 256 pages.
      auto pages = forge.requests().size();
      EXPECT_GE(pages, 200u);
      EXPECT_LE(pages, 260u);
    }
    auto next = api.get("/repos/{owner}/{repo}", {"o", "r"}).raw_json();
    ASSERT_TRUE(next.has_value()) << next.error().display();
    EXPECT_EQ((*next)["id"], 7);
  }
}

// ---- downloads ------------------------------------------------------------------------

const std::string kArchive = "/api/v1/repos/o/r/archive/a.zip";

rivozud::Result<std::string> download_archive(const Client& api) {
  std::string written;
  auto r = api.get("/repos/{owner}/{repo}/archive/{archive}", {"o", "r", "a.zip"}).download([&](std::string_view piece) {
    written += piece;
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return written;
}

fake_forge::Answer redirect(std::string location, int status = 302) {
  return fake_forge::raw(status, "moved", {{"Location", std::move(location)}});
}

TEST(ForgeDownloads, RedirectsCarryTheTokenOnlyOnTheForgesOrigin) {
  struct Case {
    std::string name;
    // Hops after the archive request: "forge:" or "other:" and the path there.
    std::vector<std::string> hops;
    std::vector<bool> authorized;  // per request, in order
  } cases[] = {
      {"same origin, relative location", {"forge:/files/a"}, {true, true}},
      {"another origin", {"other:/b"}, {true, false}},
      {"back to the forge after another origin", {"other:/b", "forge:/files/a"}, {true, false, false}},
  };
  for (int status : {301, 302, 303, 307, 308}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + " " + std::to_string(status));
      fake_forge::FakeForge forge, other;  // same host, another port: another origin
      std::string from = kArchive;
      fake_forge::FakeForge* at = &forge;
      for (std::size_t i = 0; i < c.hops.size(); ++i) {
        bool to_other = c.hops[i].starts_with("other:");
        auto& next = to_other ? other : forge;
        std::string path = c.hops[i].substr(c.hops[i].find(':') + 1);
        // Within one origin the location is relative; across origins it is absolute.
        std::string location = &next == at ? path : next.base_url() + path.substr(1);
        at->script("GET", from, {redirect(location, status)});
        at = &next;
        from = path;
      }
      at->script("GET", from, {fake_forge::raw(200, "archive bytes")});

      auto written = download_archive(client(forge, "t"));
      ASSERT_TRUE(written.has_value()) << written.error().display();
      EXPECT_EQ(*written, "archive bytes");  // no redirect's body among them
      // The requests in the order they were sent, each a GET: the archive's, then one per hop.
      auto forge_sent = forge.requests(), other_sent = other.requests();
      ASSERT_EQ(forge_sent.size() + other_sent.size(), c.authorized.size());
      std::vector<fake_forge::Recorded> sent{forge_sent[0]};
      std::size_t forge_seen = 1, other_seen = 0;
      for (const auto& hop : c.hops)
        sent.push_back(hop.starts_with("other:") ? other_sent[other_seen++] : forge_sent[forge_seen++]);
      std::vector<bool> authorized;
      for (const auto& r : sent) {
        EXPECT_EQ(r.method, "GET");
        auto header = r.header("Authorization");
        EXPECT_TRUE(!header || *header == "token t");
        authorized.push_back(header.has_value());
      }
      EXPECT_EQ(authorized, c.authorized);
    }
  }
}

TEST(ForgeDownloads, TenRedirectsAreFollowedAndAnEleventhIsRefused) {
  for (int redirects : {10, 11}) {
    SCOPED_TRACE(redirects);
    fake_forge::FakeForge forge;
    std::string from = kArchive;
    for (int i = 1; i <= redirects; ++i) {
      std::string to = "/hop?" + std::to_string(i);
      forge.script("GET", from, {redirect(to)});
      from = to;
    }
    forge.script("GET", from, {fake_forge::raw(200, "end")});
    auto written = download_archive(client(forge, "t"));
    // Ten redirects take eleven requests; the eleventh redirect is not followed.
    EXPECT_EQ(forge.requests().size(), 11u);
    if (redirects == 10) {
      ASSERT_TRUE(written.has_value()) << written.error().display();
      EXPECT_EQ(*written, "end");
    } else {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().kind, ErrorKind::Transport);
      EXPECT_EQ(written.error().display(), "too many redirects (more than 10)");
    }
  }
  // A loop ends the same way.
  fake_forge::FakeForge forge;
  forge.script("GET", kArchive, {redirect("a.zip")});
  auto written = download_archive(client(forge, "t"));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().display(), "too many redirects (more than 10)");
  EXPECT_EQ(forge.requests().size(), 11u);
}

TEST(ForgeDownloads, RedirectTargets) {
  struct Case {
    std::string from, location, result;  // the next URL, or the error text
  } cases[] = {
      {"https://h/a/x", "b?q=1", "https://h/a/b?q=1"},
      {"https://h/a/x", "/c", "https://h/c"},
      {"https://h/a/x", "//s3.example:9000/k", "https://s3.example:9000/k"},
      {"http://h/a", "https://h/a", "https://h/a"},
      {"http://h/a", "http://other/b", "http://other/b"},
      {"https://h/a", "http://h/a", "refusing to follow a redirect from https to http"},
      {"https://h/a", "HTTP://other/b", "refusing to follow a redirect from https to http"},
      {"https://h/a", "ftp://h/a", "refusing to follow a redirect to a scheme other than http or https"},
      {"http://h/a", "file:///etc/passwd", "refusing to follow a redirect to a scheme other than http or https"},
      {"http://h/a", "http://[::1", "invalid redirect target: invalid IPv6 address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.location);
    auto next = rivozud::redirect_target(*support::Url::parse(c.from), c.location);
    EXPECT_EQ(next ? next->href() : next.error().display(), c.result);
  }
}

// A download asks for no encoding and writes a gzip answer as it arrived, also on a
// kept handle that last served a REST request (which does ask for one).
TEST(ForgeDownloads, AGzipAnswerIsWrittenAsSent) {
  fake_forge::FakeForge forge;
  const std::string gz = gzip_zeros(64);  // 64 MiB of zeros in about 64 KiB
  forge.script("GET", "/api/v1/repos/o/r", {fake_forge::json(200, {{"id", 7}})});
  forge.script("GET", kArchive, {fake_forge::raw(200, gz, {{"Content-Encoding", "gzip"}})});
  auto api = client(forge, "t");
  ASSERT_TRUE(api.get("/repos/{owner}/{repo}", {"o", "r"}).none().has_value());
  auto written = download_archive(api);
  ASSERT_TRUE(written.has_value()) << written.error().display();
  EXPECT_EQ(written->size(), gz.size());
  EXPECT_TRUE(*written == gz);
  auto sent = forge.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].header("Accept-Encoding").has_value());
  EXPECT_FALSE(sent[1].header("Accept-Encoding").has_value());
  EXPECT_EQ(forge.connections(), 1u);  // the same kept handle served both
}

// ---- cancellation ----------------------------------------------------------------------

constexpr std::string_view kCancelledText = "the request was cancelled";

// Requests of calls cancelled while the forge holds back its answer: each transfer ends
// at once, its connection is closed, and the handles, kept for later requests, carry
// nothing of the cancelled calls.
TEST(ForgeCancellation, CancelledCallsAbortTheirTransfersAndCloseTheirConnections) {
  for (bool https : {false, true}) {
    SCOPED_TRACE(https ? "https" : "http");
    auto served = make_forge(https);
    auto& forge = *served;
    fake_forge::Answer never = fake_forge::json(200, {{"id", 1}});
    never.delay = std::chrono::minutes(10);
    forge.script("GET", "/api/v1/user", {never});
    forge.script("GET", "/api/v1/repos/o/r", {fake_forge::json(200, {{"id", 7}})});
    auto api = client(forge, "t");

    constexpr int kCalls = 8;
    std::vector<std::unique_ptr<support::CallContext>> calls;
    std::vector<std::string> errors(kCalls);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCalls; ++i) calls.push_back(std::make_unique<support::CallContext>());
    for (int i = 0; i < kCalls; ++i) {
      threads.emplace_back([&, i] {
        support::CallContext::Scope scope(*calls[i]);
        auto r = api.get("/user", {}).raw_json();
        errors[i] = r ? "answered" : r.error().display();
      });
    }
    for (int i = 0;
         i < 500 && (forge.requests().size() < kCalls || test_proc::established_here(forge.port()) < kCalls); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(forge.requests().size(), std::size_t{kCalls});
    ASSERT_EQ(test_proc::established_here(forge.port()), std::size_t{kCalls});

    auto t0 = std::chrono::steady_clock::now();
    for (auto& c : calls) c->cancel();
    for (auto& t : threads) t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    for (const auto& e : errors) EXPECT_EQ(e, kCancelledText);
    EXPECT_EQ(test_proc::established_here(forge.port()), 0u);

    // The kept handles serve later requests, with and without a call context.
    calls.clear();
    auto plain = api.get("/repos/{owner}/{repo}", {"o", "r"}).raw_json();
    ASSERT_TRUE(plain.has_value()) << plain.error().display();
    support::CallContext live;
    support::CallContext::Scope scope(live);
    auto in_call = api.get("/repos/{owner}/{repo}", {"o", "r"}).raw_json();
    ASSERT_TRUE(in_call.has_value()) << in_call.error().display();
    EXPECT_EQ((*in_call)["id"], 7);
  }
}

// A call cancelled before a request, or between the pages of a listing, sends nothing more.
TEST(ForgeCancellation, CancelledCallStartsNoRequest) {
  for (bool https : {false, true}) {
    SCOPED_TRACE(https ? "https" : "http");
    auto served = make_forge(https);
    auto& forge = *served;
    forge.script("GET", "/api/v1/repos/o/r", {fake_forge::json(200, {{"id", 7}})});
    forge.script("GET", "/api/v1/repos/o/r/issues", {page({issue(1)}, "3")});
    forge.script("GET", "/api/v1/repos/o/r/issues?page=2", {page({issue(2)}, "3")});
    auto api = client(forge, "t");

    {
      support::CallContext call;
      call.cancel();
      support::CallContext::Scope scope(call);
      auto r = api.get("/repos/{owner}/{repo}", {"o", "r"}).raw_json();
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
      EXPECT_EQ(r.error().display(), kCancelledText);
      EXPECT_TRUE(forge.requests().empty());
    }
    {
      support::CallContext call;
      support::CallContext::Scope scope(call);
      int pages = 0;
      auto r = api.get("/repos/{owner}/{repo}/issues", {"o", "r"}).pages("Issue", [&](rivozud::Json&) {
        ++pages;
        call.cancel();
        return true;
      });
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display(), kCancelledText);
      EXPECT_EQ(pages, 1);
      EXPECT_EQ(forge.requests().size(), 1u);
    }
  }
}

}  // namespace
