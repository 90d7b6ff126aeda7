// The built kestrune against a forge served over https, as deployments run it: trusting
// the system bundle plus the forge's own CA (made for the test) through SSL_CERT_FILE.
#include <gtest/gtest.h>

#include <algorithm>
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
std::map<int, json> session(const fake_forge::FakeForge& forge, const std::string& trust) {
  std::string input =
      line({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
            {"params", {{"protocolVersion", "2025-11-25"}, {"capabilities", json::object()}, {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}}) +
      line({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  const json calls[] = {{{"name", "whoami"}, {"arguments", json::object()}},
                        {{"name", "edit_issue"}, {"arguments", {{"owner", "o"}, {"repo", "r"}, {"index", 1}, {"title", "t"}}}},
                        {{"name", "whoami"}, {"arguments", json::object()}}};
  int id = 2;
  for (const auto& c : calls) input += line({{"jsonrpc", "2.0"}, {"id", id++}, {"method", "tools/call"}, {"params", c}});
  auto r = test_process::run(KESTRUNE_BINARY, {"serve"},
                             {{"PATH", "/usr/bin:/bin"}, {"HOME", "/nonexistent"}, {"NO_COLOR", "1"},
                              {"RIVOZUD_HOST", forge.base_url()}, {"RIVOZUD_TOKEN", "forge-token"},
                              {"MCP_ALLOW_EDIT", "1"}, {"SSL_CERT_FILE", trust}},
                             input);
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

}  // namespace
