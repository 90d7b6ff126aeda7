#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <sstream>

#include "fake_registry.hpp"
#include "version/check.hpp"
#include "version/fetch.hpp"

namespace {

using version_test::Answer;
using version_test::FakeRegistry;

constexpr const char* kBuilt = "2026-06-25T09:19:37Z";
constexpr const char* kAssetPath = "/api/packages/o/generic/kestrune/latest/kestrune-linux-x86_64";

class Check : public ::testing::Test {
 protected:
  void SetUp() override { version_test::clear_proxy_environment(); }
  std::string base() const { return registry.origin() + "/api/packages/o/generic/kestrune"; }
  std::string asset() const { return registry.origin() + kAssetPath; }
  void head_answers(Answer a) { registry.on("HEAD", kAssetPath, std::move(a)); }
  // Runs the check; its output, or "error: " and the report chain.
  std::string check() {
    std::ostringstream out;
    auto r = version::check::run_with(base(), kBuilt, out);
    if (!r) {
      std::string text = "error:";
      for (const auto& m : r.error().chain()) text += " [" + m + "]";
      return text;
    }
    return out.str();
  }
  FakeRegistry registry;
};

TEST_F(Check, OneLinePerAnswerOfTheRegistry) {
  const std::string unknown =
      "Could not determine remote build date from " + asset() + " (running: " + kBuilt + ").\n";
  struct Case {
    const char* name;
    Answer answer;
    std::string expected;
  } cases[] = {
      {"same instant", {200, {{"Last-Modified", "Thu, 25 Jun 2026 09:19:37 GMT"}}, ""},
       "Up to date (running: 2026-06-25T09:19:37Z, remote: Thu, 25 Jun 2026 09:19:37 GMT).\n"},
      {"other offset, earlier instant", {200, {{"Last-Modified", "Thu, 25 Jun 2026 10:19:36 +0100"}}, ""},
       "Up to date (running: 2026-06-25T09:19:37Z, remote: Thu, 25 Jun 2026 10:19:36 +0100).\n"},
      {"one second later", {200, {{"Last-Modified", "Thu, 25 Jun 2026 09:19:38 GMT"}}, ""},
       "Newer build available: Thu, 25 Jun 2026 09:19:38 GMT (running: 2026-06-25T09:19:37Z)\n"
       "Run `kestrune version update` to install.\n"},
      {"first header counts",
       {200, {{"Last-Modified", "Thu, 25 Jun 2026 09:19:38 GMT"}, {"Last-Modified", "garbage"}}, ""},
       "Newer build available: Thu, 25 Jun 2026 09:19:38 GMT (running: 2026-06-25T09:19:37Z)\n"
       "Run `kestrune version update` to install.\n"},
      {"404", {404, {{"Last-Modified", "Thu, 25 Jun 2026 09:19:38 GMT"}}, ""}, unknown},
      {"no header", {200, {}, ""}, unknown},
      {"non-ASCII byte", {200, {{"Last-Modified", "Thu, 25 Jun 2026 09:19:38 GMT\xC3\xA9"}}, ""}, unknown},
      {"not a date", {200, {{"Last-Modified", "yesterday"}}, ""}, unknown},
  };
  for (const auto& c : cases) {
    head_answers(c.answer);
    EXPECT_EQ(check(), c.expected) << c.name;
  }
  for (const auto& r : registry.requests()) EXPECT_EQ(r, std::string("HEAD ") + kAssetPath);
}

TEST_F(Check, NoAnswerIsAnErrorNamingTheRequest) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::string origin = "http://127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  closed.close();
  std::ostringstream out;
  auto r = version::check::run_with(origin + "/p", kBuilt, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "HEAD " + origin + "/p/latest/kestrune-linux-x86_64");
  ASSERT_EQ(r.error().chain().size(), 2u);
  EXPECT_EQ(out.str(), "");
}

TEST_F(Check, RedirectsAreFollowedUpToTen) {
  // /hop/N redirects to /hop/N-1; /hop/0 is the asset.
  auto chain = [&](int hops) {
    for (int i = 1; i <= hops; ++i)
      registry.on("HEAD", "/hop/" + std::to_string(i),
                  {302, {{"Location", i == 1 ? std::string("/hop/0") : "/hop/" + std::to_string(i - 1)}}, ""});
    registry.on("HEAD", "/hop/0", {200, {{"Last-Modified", "Thu, 25 Jun 2026 09:19:38 GMT"}}, ""});
    return registry.origin() + "/hop/" + std::to_string(hops);
  };
  auto within = version::fetch_remote_freshness(chain(10), kBuilt);
  ASSERT_TRUE(within);
  ASSERT_TRUE(*within);
  EXPECT_TRUE((*within)->newer);

  const std::string beyond = chain(11);
  auto too_long = version::fetch_remote_freshness(beyond, kBuilt);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "HEAD " + beyond);
  EXPECT_EQ(too_long.error().chain().back(), "too many redirects (more than 10)");
}

TEST(Transport, HttpsOrLoopbackOnly) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://forge.example/x", true},       {"http://127.0.0.1:8080/x", true},
      {"http://127.255.0.9/x", true},          {"http://localhost:1/x", true},
      {"http://[::1]:1/x", true},              {"http://forge.example/x", false},
      {"http://128.0.0.1/x", false},           {"http://127.0.0.1.example/x", false},
      {"ftp://127.0.0.1/x", false},            {"http://localhost.example/x", false},
  };
  for (const auto& c : cases) {
    auto url = support::Url::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(version::fetch::transport_allowed(*url), c.allowed) << c.url;
  }
}

TEST(Transport, RedirectsNeverLeaveHttps) {
  auto url = [](const char* text) { return *support::Url::parse(text); };
  const auto https = url("https://forge.example/a");
  const auto local = url("http://127.0.0.1:9/a");
  using version::fetch::refuse_hop;
  EXPECT_EQ(refuse_hop(&https, url("https://cdn.example/b")), std::nullopt);
  EXPECT_EQ(refuse_hop(&local, url("https://cdn.example/b")), std::nullopt);
  EXPECT_EQ(refuse_hop(&local, url("http://localhost:9/b")), std::nullopt);
  EXPECT_EQ(refuse_hop(&https, url("http://127.0.0.1:9/b")),
            "refusing to follow a redirect from https to http (http://127.0.0.1:9/b)");
  EXPECT_EQ(refuse_hop(&local, url("http://u:pw@cdn.example/b")),
            "refusing http request to http://cdn.example/b: only https, or plain http to a loopback host, is allowed");
}

TEST_F(Check, RedirectToAnotherHostOverHttpIsRefused) {
  registry.on("HEAD", kAssetPath, {302, {{"Location", "http://forge.example/elsewhere"}}, ""});
  auto r = version::fetch_remote_freshness(asset(), kBuilt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"HEAD " + asset(),
                                "refusing http request to http://forge.example/elsewhere: only https, or plain "
                                "http to a loopback host, is allowed"}));
}

TEST(Transport, RefusedBeforeAnythingIsSent) {
  auto r = version::fetch::send(version::fetch::Method::head, "http://user:secret@forge.example/p");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, version::fetch::Failure::Kind::send);
  EXPECT_EQ(r.error().cause.message().find("secret"), std::string::npos) << r.error().cause.message();
}

// A FIFO named as the trust store would hold every https request for ever: it is refused
// before anything is sent (nothing listens on port 1; a sent request would say so).
TEST(Transport, ATrustStoreThatIsNotARegularFileIsRefused) {
  char dir[] = "/tmp/kestrune-fifo-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/ca.pem";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::setenv("SSL_CERT_FILE", fifo.c_str(), 1);
  auto r = version::fetch::send(version::fetch::Method::head, "https://127.0.0.1:1/x");
  ::unsetenv("SSL_CERT_FILE");
  ::unlink(fifo.c_str());
  ::rmdir(dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cause.message(), "SSL_CERT_FILE (" + fifo + ") is not a regular file");
}

}  // namespace
