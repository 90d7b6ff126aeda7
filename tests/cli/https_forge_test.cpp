// The built kestrune against a forge served over https, as deployments run it: trusting
// the system bundle plus the forge's own CA (made for the test) through SSL_CERT_FILE.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_forge/fake_forge.hpp"
#include "tests/common/run_process.hpp"

namespace {

using nlohmann::json;

const std::string kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

std::string line(const json& message) { return message.dump() + "\n"; }

// A stdio session: the handshake, then `whoami`, `edit_issue` (a write) and `whoami` again
// (running at once); the answers by id.
std::map<int, json> session(const fake_forge::FakeForge& forge, const std::string& trust,
                            const std::map<std::string, std::string>& more_env = {}) {
  std::string input =
      line({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
            {"params", {{"protocolVersion", "2025-11-25"}, {"capabilities", json::object()}, {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}}) +
      line({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  const json calls[] = {{{"name", "whoami"}, {"arguments", json::object()}},
                        {{"name", "edit_issue"}, {"arguments", {{"owner", "o"}, {"repo", "r"}, {"index", 1}, {"title", "t"}}}},
                        {{"name", "whoami"}, {"arguments", json::object()}}};
  int id = 2;
  for (const auto& c : calls) input += line({{"jsonrpc", "2.0"}, {"id", id++}, {"method", "tools/call"}, {"params", c}});
  std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}, {"HOME", "/nonexistent"}, {"NO_COLOR", "1"},
                                            {"RIVOZUD_HOST", forge.base_url()}, {"RIVOZUD_TOKEN", "forge-token"},
                                            {"MCP_ALLOW_EDIT", "1"}, {"SSL_CERT_FILE", trust}};
  for (const auto& [k, v] : more_env) env[k] = v;
  auto r = test_process::run(KESTRUNE_BINARY, {"serve"}, env, input);
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<int, json> answers;
  for (std::size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
    auto m = json::parse(r.out.substr(at, nl - at));
    if (m.contains("id")) answers[m["id"].get<int>()] = m;
  }
  return answers;
}

TEST(HttpsForge, CallsVerifyAgainstTheSystemBundleAndTheForgesCa) {
  auto ca = fake_forge::TestCa::make();
  fake_forge::FakeForge forge(ca.tls());
  forge.script("GET", "/api/v1/user", {fake_forge::json(200, {{"id", 7}, {"login", "alice"}})});
  forge.script("PATCH", "/api/v1/repos/o/r/issues/1",
               {fake_forge::json(201, {{"id", 11}, {"number", 1}, {"title", "t"}, {"state", "open"}})});

  // Trusted: every call answered.
  auto answers = session(forge, ca.bundle_with(kSystemBundle));
  ASSERT_EQ(answers.size(), 4u);
  for (int id : {2, 4}) {
    ASSERT_TRUE(answers[id].contains("result")) << answers[id];
    EXPECT_NE(answers[id]["result"]["content"][0]["text"].get<std::string>().find("alice"), std::string::npos);
  }
  ASSERT_TRUE(answers[3].contains("result")) << answers[3];
  EXPECT_FALSE(answers[3]["result"].value("isError", false)) << answers[3];
  auto sent = forge.requests();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& r : sent) EXPECT_EQ(r.header("Authorization"), "token forge-token");
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const auto& r) { return r.method == "PATCH"; }), 1);

  // The system bundle alone does not vouch for the forge: no call reaches it.
  forge.clear_requests();
  answers = session(forge, kSystemBundle);
  ASSERT_EQ(answers.size(), 4u);
  for (int id : {2, 3, 4}) {
    ASSERT_TRUE(answers[id].contains("error")) << answers[id];
    EXPECT_EQ(answers[id]["error"]["code"], -32603);
    EXPECT_NE(answers[id]["error"]["message"].get<std::string>().find("certificate"), std::string::npos) << answers[id];
  }
  EXPECT_TRUE(forge.requests().empty());

  // A trust file that cannot be read: each call fails naming it.
  answers = session(forge, "/nonexistent/ca.pem");
  ASSERT_EQ(answers.size(), 4u);
  for (int id : {2, 3, 4}) {
    ASSERT_TRUE(answers[id].contains("error")) << answers[id];
    EXPECT_NE(answers[id]["error"]["message"].get<std::string>().find("/nonexistent/ca.pem"), std::string::npos)
        << answers[id];
  }
  EXPECT_TRUE(forge.requests().empty());
}

// A trust location of the wrong kind is refused before anything opens it: a FIFO as
// SSL_CERT_FILE would otherwise block every https call in the read of the trust store.
TEST(HttpsForge, TrustLocationsOfTheWrongKindAreRefused) {
  auto ca = fake_forge::TestCa::make();
  fake_forge::FakeForge forge(ca.tls());
  forge.script("GET", "/api/v1/user", {fake_forge::json(200, {{"id", 7}, {"login", "alice"}})});
  const std::string dir = std::filesystem::path(ca.ca_file()).parent_path().string();
  const std::string fifo = dir + "/trust.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string file, cert_dir;  // SSL_CERT_FILE, SSL_CERT_DIR ("" unset)
    std::string error;
  } cases[] = {
      {fifo, "", "SSL_CERT_FILE (" + fifo + ") is not a regular file"},
      {dir, "", "SSL_CERT_FILE (" + dir + ") is not a regular file"},
      {ca.ca_file(), ca.ca_file(), "SSL_CERT_DIR (" + ca.ca_file() + ") is not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto t0 = std::chrono::steady_clock::now();
    auto answers = session(forge, c.file, {{"SSL_CERT_DIR", c.cert_dir}});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    ASSERT_EQ(answers.size(), 4u);
    for (int id : {2, 3, 4}) {
      ASSERT_TRUE(answers[id].contains("error")) << answers[id];
      EXPECT_EQ(answers[id]["error"]["code"], -32603);
      EXPECT_EQ(answers[id]["error"]["message"], c.error);
    }
  }
  EXPECT_TRUE(forge.requests().empty());
}

}  // namespace
