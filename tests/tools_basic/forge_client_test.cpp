// The forge client of a tool call, and the first forge tools, against the fake forge.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "fake_forge/fake_forge.hpp"
#include "pallo-client/src/keys.hpp"
#include "pallo-client/src/keys_json.hpp"
#include "pallo_client/temp_home.hpp"
#include "server/rivozud_server.hpp"

namespace {

using server::RivozudServer;
using test_support::ChangingFile;
using test_support::TempHome;

// The last member is one the User record does not have; the whoami test checks that it is dropped
// from the answer.
const nlohmann::json kUser = {{"login", "alice"}, {"id", 7}, {"unknown_member", true}};
const nlohmann::json kRepo = {{"name", "r"}, {"id", 3}, {"full_name", "o/r"}, {"private", false}};

// googletest builds a new fixture for each test, so a credential file, a script or a recorded
// request never carries over from one test to the next.
class ForgeTools : public testing::Test {
 protected:
  // An empty host means the fake forge. The write policy stays at its default, under which the
  // edit tools are refused, so a test that needs writes builds its own server.
  RivozudServer server(std::optional<std::string> token, std::string host = "") {
    auto url = support::Url::parse(host.empty() ? forge.base_url() : host);
    EXPECT_TRUE(url) << host;
    return RivozudServer(*url, std::move(token), {});
  }
  // The login is filed under host and port without a scheme, using the port the fake forge has in
  // this run. The token is pasted into the JSON unescaped, so it must not hold a quote or a
  // backslash.
  void store_login(const std::string& token) {
    std::string key = "127.0.0.1:" + std::to_string(forge.port());
    TempHome::write(home.keys_file(), R"({"hosts":{")" + key +
                                          R"(":{"type":"Application","name":"n","token":")" + token + R"("}}})");
  }
  mcp::CallResult call(const RivozudServer& s, std::string_view tool, nlohmann::json args = nlohmann::json::object()) {
    return s.call_tool(tool, std::move(args));
  }

  TempHome home;
  fake_forge::FakeForge forge;
};

TEST_F(ForgeTools, TokenPathNeverReadsTheCredentialFile) {
  // Reading this file would fail the call, so an answer with nothing on stderr shows that a given
  // token bypasses it.
  TempHome::write(home.keys_file(), "this is not JSON");
  forge.script("GET", "/api/v1/user", {fake_forge::json(200, kUser)});
  auto s = server("secret-token");
  testing::internal::CaptureStderr();
  auto out = call(s, "whoami");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(out) << out.error().message;
  auto sent = forge.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "token secret-token");
  // The User-Agent tells which way the client was made: this one with a given token, the keys one
  // when the credential file is consulted, even if that file turns out to be missing.
  EXPECT_EQ(sent[0].header("User-Agent"), std::string(rivozud::kDefaultUserAgent));
}

TEST_F(ForgeTools, WithoutTokenTheStoredLoginIsUsed) {
  store_login("stored-token");
  forge.script("GET", "/api/v1/user", {fake_forge::json(200, kUser)});
  ASSERT_TRUE(call(server(std::nullopt), "whoami"));
  auto sent = forge.requests().back();
  EXPECT_EQ(sent.header("Authorization"), "token stored-token");
  EXPECT_EQ(sent.header("User-Agent"), std::string(pallo_client::keys::kUserAgent));
}

TEST_F(ForgeTools, WithoutTokenOrFileTheCallIsAnonymous) {
  forge.script("GET", "/api/v1/repos/o/r", {fake_forge::json(200, kRepo)});
  testing::internal::CaptureStderr();
  auto out = call(server(std::nullopt), "get_repo", {{"owner", "o"}, {"repo", "r"}});
  // A missing file is reported on stderr but is not an error: the request still goes out, only
  // without an Authorization header.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "keys file not found, creating\n");
  ASSERT_TRUE(out) << out.error().message;
  auto sent = forge.requests().back();
  EXPECT_EQ(sent.header("Authorization"), std::nullopt);
  EXPECT_EQ(sent.header("User-Agent"), std::string(pallo_client::keys::kUserAgent));
}

TEST_F(ForgeTools, ClientAcquisitionFailuresAreInternalErrors) {
  // Valid JSON of the wrong shape. The 5 is the eleventh character, hence column 11 in the
  // message.
  TempHome::write(home.keys_file(), "{\"hosts\": 5}");
  auto out = call(server(std::nullopt), "whoami");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, -32603);
  EXPECT_EQ(out.error().message, "invalid type: integer `5`, expected a map at line 1 column 11");

  store_login("stored");
  // The ftp address gets through Url::parse and is refused only when the client is made, with the
  // same error whether the token was given or has to come from the file.
  for (auto token : {std::optional<std::string>("t"), std::optional<std::string>()}) {
    out = call(server(token, "ftp://127.0.0.1/"), "get_repo", {{"owner", "o"}, {"repo", "r"}});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, -32603);
    EXPECT_EQ(out.error().message, "scheme must be http or https");
  }
  // Checked once at the end, this covers the three failed calls above: none of them got as far as
  // a request.
  EXPECT_TRUE(forge.requests().empty());
}

TEST_F(ForgeTools, WhoamiRendersTheUserRecord) {
  forge.script("GET", "/api/v1/user", {fake_forge::json(200, kUser)});
  auto out = call(server("t"), "whoami", {{"ignored", 1}});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(forge.requests().at(0).method, "GET");
  EXPECT_EQ(forge.requests().at(0).target, "/api/v1/user");
  // The expected text comes from the same decoder as the answer, so a fault in the decoder would
  // show on both sides. The two searches at the end check the content independently of it.
  auto expected = rivozud::decode_record("User", kUser);
  ASSERT_TRUE(expected);
  EXPECT_EQ(*out, expected->dump(2));
  EXPECT_NE(out->find("\"login\": \"alice\""), std::string::npos);
  EXPECT_EQ(out->find("unknown_member"), std::string::npos);
}

TEST_F(ForgeTools, GetRepoSendsEncodedPathAndRendersTheRepository) {
  // The slash inside the name has to become %2F; left as it is, it would split the name into two
  // path segments and address something else.
  forge.script("GET", "/api/v1/repos/my%20org/a%2Fb", {fake_forge::json(200, kRepo)});
  auto out = call(server("t"), "get_repo", {{"owner", "my org"}, {"repo", "a/b"}});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(forge.requests().at(0).target, "/api/v1/repos/my%20org/a%2Fb");
  auto expected = rivozud::decode_record("Repository", kRepo);
  ASSERT_TRUE(expected);
  EXPECT_EQ(*out, expected->dump(2));
}

TEST_F(ForgeTools, ForgeErrorsPassThroughAsInternalErrors) {
  forge.script("GET", "/api/v1/repos/o/gone", {fake_forge::json(404, {{"message", "repo does not exist"}})});
  forge.script("GET", "/api/v1/user", {fake_forge::json(401, {{"message", "token is required"}})});
  // The kind is not visible in the answer itself. It is checked through the text that display()
  // makes of kind, status and message, so a 404 taken for another kind would show up as a
  // different message.
  struct Case {
    const char* tool;
    nlohmann::json args;
    rivozud::ErrorKind kind;
    int status;
    std::string message;
  } cases[] = {
      {"get_repo", {{"owner", "o"}, {"repo", "gone"}}, rivozud::ErrorKind::NotFound, 404, "repo does not exist"},
      {"whoami", nlohmann::json::object(), rivozud::ErrorKind::Unauthorized, 401, "token is required"},
  };
  store_login("stored");
  for (const auto& c : cases) {
    auto out = call(server(std::nullopt), c.tool, c.args);
    ASSERT_FALSE(out) << c.tool;
    EXPECT_EQ(out.error().code, -32603);
    EXPECT_EQ(out.error().message, (rivozud::Error{c.kind, c.status, c.message}.display())) << c.tool;
  }
}

// A write whose kept connection the forge drops unanswered is not sent a second time,
// which the forge (having maybe applied it) would answer as a new request. Each write
// follows a whoami and goes out on its kept connection.
TEST_F(ForgeTools, WriteOnADroppedConnectionReachesTheForgeOnce) {
  forge.script("GET", "/api/v1/user", {fake_forge::json(200, kUser)});
  struct Case {
    const char* tool;
    nlohmann::json args;
    std::string method, path;
    fake_forge::Answer resent;  // what a second copy would get
  } cases[] = {
      {"create_org", {{"username", "x"}}, "POST", "/api/v1/orgs", fake_forge::json(201, {{"id", 5}})},
      {"star_repo", {{"owner", "o"}, {"repo", "r"}}, "PUT", "/api/v1/user/starred/o/r", fake_forge::raw(204, "")},
      {"edit_org", {{"org", "o"}}, "PATCH", "/api/v1/orgs/o", fake_forge::json(200, {{"id", 5}})},
      {"delete_team", {{"id", 7}}, "DELETE", "/api/v1/teams/7", fake_forge::raw(204, "")},
  };
  // One server serves the whole loop, because the whoami and the write after it must share a kept
  // connection. The policy opens both write tiers, since the cases include edits and a delete.
  RivozudServer open(*support::Url::parse(forge.base_url()), std::string("t"), server::WritePolicy{true, true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    // Answers are handed out in order. A write sent twice would get the second one, a success, and
    // the call would no longer fail as expected.
    forge.script(c.method, c.path, {fake_forge::hang_up(), c.resent});
    // Forgetting the earlier requests makes the count below exact for this case: one whoami and
    // one write, so a resent write would make it three.
    forge.clear_requests();
    ASSERT_TRUE(call(open, "whoami"));
    auto out = call(open, c.tool, c.args);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, -32603);
    EXPECT_EQ(out.error().message,
              "the connection to the forge closed before an answer; the request was not sent again");
    ASSERT_EQ(forge.requests().size(), 2u);
    EXPECT_EQ(forge.requests()[1].method + " " + forge.requests()[1].target, c.method + " " + c.path);
  }
}

// A call's waits on keys.json share one window, its load's and its renewal's alike.
// Here the load waits out another program's save for most of the window; the renewal of
// the expired login it then reads waits for another server's lock, and finds keys.json
// moved away as that lock goes: it waits for it only the rest of the window, and the
// call goes on logged out.
TEST_F(ForgeTools, ACallsLoadAndRenewalShareOneWindow) {
  using namespace std::chrono;
  forge.script("GET", "/api/v1/user", {fake_forge::json(200, kUser)});
  const std::string key = "127.0.0.1:" + std::to_string(forge.port());
  // The expiry lies in the year 2000, so the stored token counts as expired and the call has to
  // try a renewal before it can go on.
  const std::string text = R"({"hosts":{")" + key +
                           R"(":{"type":"OAuth","name":"n","token":"old","refresh_token":"r","expires_at":[2000,1,0,0,0,0,0,0,0]}}})";
  TempHome::write(home.keys_file(), text);
  // Taken before the call starts, so the renewal is certain to find the lock held.
  auto other_server = TempHome::hold_renewal_lock(home.keys_file());
  ASSERT_TRUE(other_server);
  auto s = server(std::nullopt);
  std::optional<mcp::CallResult> out;
  steady_clock::time_point start, answered;
  std::thread calling;
  {
    // The inner block sets how long the other program's save lasts: it ends when this object is
    // destroyed, after the sleep.
    ChangingFile changing(home.keys_file());
    start = steady_clock::now();
    // The thread writes to locals of the test by reference. They are read only after join(), which
    // both keeps them alive long enough and makes the writes visible here.
    calling = std::thread([&] {
      out = call(s, "whoami");
      answered = steady_clock::now();
    });
    std::this_thread::sleep_for(1500ms);
  }
  TempHome::write(home.keys_file(), text);
  // The file may be moved only once the renewal is waiting. Moved earlier, it could be missing for
  // the load instead, and the test would exercise a different path.
  EXPECT_TRUE(TempHome::wait_until_folder_held(home.data_dir()));  // the renewal waits for the lock
  std::filesystem::rename(home.keys_file(), home.root() / "away.json");
  // Released after the rename, so that the renewal finds the file already gone when it gets the
  // lock.
  other_server.reset();
  calling.join();

  ASSERT_TRUE(*out) << out->error().message;
  // No header at all, rather than the old token: the expired login is not used when its renewal
  // cannot finish.
  EXPECT_EQ(forge.requests().back().header("Authorization"), std::nullopt);
  // The load alone takes about 1.5 s. If the renewal then began a full window of its own, the
  // total would be about kSettleWait + 1.5 s, beyond this limit; the extra second is slack for a
  // slow machine.
  EXPECT_LT(answered - start, pallo_client::keys::kSettleWait + 1s);
}

// The closed tier comes before the forge client: no credential file is read, so a
// broken one cannot change the answer. The client comes before a READ tool's own
// timestamp checks, so a credential failure wins over a malformed `since`.
TEST_F(ForgeTools, StepOrderAroundTheForgeClient) {
  TempHome::write(home.keys_file(), "{\"hosts\": 5}");
  const std::string broken = "invalid type: integer `5`, expected a map at line 1 column 11";
  RivozudServer closed = server(std::nullopt);  // no tier open
  // The code shows which step answered: -32602 for decoding the arguments, -32600 for the closed
  // tier, -32603 for the forge client. An edit without its title gets -32602 although its tier is
  // closed too, which puts decoding first.
  struct Case {
    const char* tool;
    nlohmann::json args;
    int code;
    std::string message;
  } cases[] = {
      {"create_issue", {{"owner", "o"}, {"repo", "r"}, {"title", "t"}, {"labels", {"bug"}}}, -32600,
       std::string(server::kEditRefusal)},
      {"edit_issue", {{"owner", "o"}, {"repo", "r"}, {"index", 1}}, -32600, std::string(server::kEditRefusal)},
      {"create_issue_comment", {{"owner", "o"}, {"repo", "r"}, {"index", 1}, {"body", "b"}}, -32600,
       std::string(server::kEditRefusal)},
      {"edit_issue_comment", {{"owner", "o"}, {"repo", "r"}, {"id", 1}, {"body", "b"}}, -32600,
       std::string(server::kEditRefusal)},
      {"set_issue_labels", {{"owner", "o"}, {"repo", "r"}, {"index", 1}}, -32600, std::string(server::kEditRefusal)},
      // Decoding still comes first of all.
      {"create_issue", {{"owner", "o"}, {"repo", "r"}}, -32602, "failed to deserialize parameters: missing field `title`"},
      {"list_issue_comments", {{"owner", "o"}, {"repo", "r"}, {"index", 1}, {"since", "2024-05-01"}}, -32603, broken},
      {"list_issue_comments", {{"owner", "o"}, {"repo", "r"}, {"index", 1}, {"before", "soon"}}, -32603, broken},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    auto out = call(closed, c.tool, c.args);
    // Even a complaint about the broken file would show here, so the refusals are checked for
    // silence as well as for their text.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.tool;
    ASSERT_FALSE(out) << c.tool;
    EXPECT_EQ(out.error().code, c.code) << c.tool;
    EXPECT_EQ(out.error().message, c.message) << c.tool;
  }
  EXPECT_TRUE(forge.requests().empty());
}

}  // namespace
