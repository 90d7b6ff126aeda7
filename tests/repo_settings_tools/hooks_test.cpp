// Webhooks: the type and URL checks of create_hook and their order, the bodies of
// create_hook and edit_hook, and hook secrets kept out of error texts. (The other hook
// requests are in requests_test.cpp.)
#include "repo_settings_tools/fixture.hpp"

namespace {

using namespace repo_settings_tools;

const std::string kTypeRefusal =
    "-32600 unknown webhook type `{}`; expected "
    "rivozud|dingtalk|discord|gitea|gogs|msteams|slack|telegram|feishu|wechatwork|packagist";

std::string type_refusal(std::string_view value) {
  auto text = kTypeRefusal;
  return text.replace(text.find("{}"), 2, value);
}

const json kHook = {{"id", 4}, {"type", "gitea"}, {"active", true}, {"config", {{"url", "u"}}}};

struct HookHarness : Harness {
  HookHarness() {
    forge.script("POST", "/api/v1/repos/o/r/hooks", {fake_forge::json(201, kHook)});
    forge.script("PATCH", "/api/v1/repos/o/r/hooks/4", {fake_forge::json(200, kHook)});
  }
  // The body of the only request sent.
  std::string body() const {
    auto r = forge.requests();
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? "" : r[0].body;
  }
};

TEST(CreateHook, TypeIsMatchedExactly) {
  for (const char* bad : {"Gitea", "GITEA", " gitea", "gitea ", "", "github"}) {
    HookHarness h;
    // A bad URL as well: the type is checked first and alone reported.
    EXPECT_EQ(error_text(h.call("create_hook", with_repo({{"type", bad}, {"url", ""}}))), type_refusal(bad));
    EXPECT_TRUE(h.forge.requests().empty());
  }
  for (const char* good : {"rivozud", "dingtalk", "discord", "gitea", "gogs", "msteams", "slack", "telegram",
                           "feishu", "wechatwork", "packagist"}) {
    HookHarness h;
    EXPECT_EQ(h.ok("create_hook", with_repo({{"type", good}, {"url", "https://h.example/"}}))["id"], 4) << good;
    EXPECT_EQ(json::parse(h.body())["type"], good);
  }
}

TEST(CreateHook, UrlIsParsedAndSentSerialised) {
  struct Case {
    const char* url;
    std::string sent;   // the body's config url; empty when refused
    std::string error;  // the parser's message
  } cases[] = {
      {"", "", "relative URL without a base"},
      {"hooks.example/path", "", "relative URL without a base"},
      {"http://", "", "empty host"},
      {"http://h.example:99999/", "", "invalid port number"},
      {"https://[::1/", "", "invalid IPv6 address"},
      {"https://HOOKS.Example", "https://hooks.example/", ""},
      {"  https://h.example/x?y=1 ", "https://h.example/x?y=1", ""},
      {"http://h.example:80/a", "http://h.example/a", ""},
      {"mailto:ops@h.example", "mailto:ops@h.example", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    HookHarness h;
    auto r = h.call("create_hook", with_repo({{"type", "slack"}, {"url", c.url}}));
    if (!c.error.empty()) {
      EXPECT_EQ(error_text(r), "-32600 invalid webhook url: " + c.error);
      EXPECT_TRUE(h.forge.requests().empty());
      continue;
    }
    ASSERT_TRUE(r.has_value()) << error_text(r);
    EXPECT_EQ(json::parse(h.body())["config"]["url"], c.sent);
  }
}

TEST(CreateHook, Bodies) {
  struct Case {
    json args;  // beside type gitea and url https://h.example/x
    std::string body;
  } cases[] = {
      // The forge reads a missing `active` as false, so an unset one is sent as true.
      {json::object(),
       R"({"active":true,"authorization_header":null,"branch_filter":null,"config":{"content_type":"json","url":"https://h.example/x"},"events":null,"is_system_webhook":null,"type":"gitea"})"},
      {{{"active", nullptr}, {"events", nullptr}},
       R"({"active":true,"authorization_header":null,"branch_filter":null,"config":{"content_type":"json","url":"https://h.example/x"},"events":null,"is_system_webhook":null,"type":"gitea"})"},
      {{{"active", false}, {"events", json::array()}, {"content_type", "xml"}, {"branch_filter", "main"}},
       R"({"active":false,"authorization_header":null,"branch_filter":"main","config":{"content_type":"xml","url":"https://h.example/x"},"events":[],"is_system_webhook":null,"type":"gitea"})"},
      {{{"events", {"push", "pull_request", "push"}}, {"content_type", ""}},
       R"({"active":true,"authorization_header":null,"branch_filter":null,"config":{"content_type":"","url":"https://h.example/x"},"events":["push","pull_request","push"],"is_system_webhook":null,"type":"gitea"})"},
  };
  for (const auto& c : cases) {
    HookHarness h;
    json args = with_repo({{"type", "gitea"}, {"url", "https://h.example/x"}});
    args.update(c.args);
    auto r = h.call("create_hook", args);
    ASSERT_TRUE(r.has_value()) << error_text(r);
    EXPECT_EQ(h.body(), c.body) << c.args;
    EXPECT_EQ(h.forge.requests()[0].method + " " + h.forge.requests()[0].target, "POST /api/v1/repos/o/r/hooks");
  }
}

TEST(EditHook, ConfigOnlyWithUrl) {
  struct Case {
    json args;  // beside id 4
    std::string body;
  } cases[] = {
      {json::object(), R"({"active":null,"authorization_header":null,"branch_filter":null,"config":null,"events":null})"},
      // A content type alone is dropped without a word.
      {{{"content_type", "form"}},
       R"({"active":null,"authorization_header":null,"branch_filter":null,"config":null,"events":null})"},
      // The URL goes out as given, parsed or not.
      {{{"url", "not a url"}},
       R"({"active":null,"authorization_header":null,"branch_filter":null,"config":{"content_type":"json","url":"not a url"},"events":null})"},
      {{{"url", "https://H/"}, {"content_type", "form"}, {"active", false}, {"events", json::array()},
        {"branch_filter", ""}},
       R"({"active":false,"authorization_header":null,"branch_filter":"","config":{"content_type":"form","url":"https://H/"},"events":[]})"},
  };
  for (const auto& c : cases) {
    HookHarness h;
    json args = with_repo({{"id", 4}});
    args.update(c.args);
    EXPECT_EQ(h.ok("edit_hook", args)["id"], 4);
    EXPECT_EQ(h.body(), c.body) << c.args;
  }
}

// The forge's hook record carries its secrets back and the answer shows them as the
// forge sent them; a refusal or failure never quotes the URL that may hold credentials.
TEST(Hooks, SecretsStayOutOfErrorTexts) {
  const std::string secret = "s3cr3t-value";
  {
    Harness h;
    h.forge.script("GET", "/api/v1/repos/o/r/hooks/4",
                   {fake_forge::json(200, {{"id", 4},
                                           {"authorization_header", "Bearer " + secret},
                                           {"config", {{"secret", secret}, {"url", "https://h.example/"}}}})});
    auto hook = h.ok("get_hook", with_repo({{"id", 4}}));
    EXPECT_EQ(hook["authorization_header"], "Bearer " + secret);
    EXPECT_EQ(hook["config"]["secret"], secret);
  }
  const std::string url = "https://ops:" + secret + "@h.example/x";
  struct Case {
    json args;
    Answer reply;
  } cases[] = {
      {{{"type", "gitea"}, {"url", "https://ops:" + secret + "@[::1/"}}, fake_forge::json(201, kHook)},
      {{{"type", "gitea"}, {"url", url}}, fake_forge::json(404, json::object())},
      {{{"type", "gitea"}, {"url", url}}, fake_forge::raw(201, "{\"id\": \"" + secret + "\"")},
  };
  for (const auto& c : cases) {
    Harness h;
    h.forge.script("POST", "/api/v1/repos/o/r/hooks", {c.reply});
    auto r = h.call("create_hook", with_repo(c.args));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(error_text(r).find(secret), std::string::npos) << error_text(r);
  }
}

}  // namespace
