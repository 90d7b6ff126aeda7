// The forge client against the fake forge: what it sends, how it reads answers.
#include <gtest/gtest.h>

#include <functional>

#include "fake_forge/fake_forge.hpp"
#include "rivozud-api/client.hpp"

namespace {

using fake_forge::Answer;
using nlohmann::json;
using rivozud::Client;
using rivozud::ErrorKind;

support::Url url(const std::string& text) {
  auto u = support::Url::parse(text);
  EXPECT_TRUE(u.has_value()) << text;
  return *u;
}

Client client(const fake_forge::FakeForge& forge, std::optional<std::string> token = "s3cr3t",
              std::string ua = std::string(rivozud::kDefaultUserAgent)) {
  auto c = Client::create(url(forge.base_url()), std::move(token), std::move(ua));
  EXPECT_TRUE(c.has_value());
  return *c;
}

// ---- what goes out ------------------------------------------------------------------

struct ShapeCase {
  std::string name;
  std::function<rivozud::Result<void>(const Client&)> call;
  std::string method;
  std::string target;
  std::string body;  // exact bytes sent
  std::optional<std::string> content_type;
};

TEST(ForgeClientRequests, SendsExactlyWhatWasBuilt) {
  fake_forge::FakeForge forge;
  // Every answer succeeds for any path: script what the cases below hit.
  forge.script("GET", "/api/v1/repos/a%2Fb/x%20y", {fake_forge::json(200, json::object())});
  forge.script("GET", "/api/v1/repos/o/r/issues", {fake_forge::json(200, json::array())});
  forge.script("GET", "/api/v1/repos/o/r/issues/-5", {fake_forge::json(200, json::object())});
  forge.script("POST", "/api/v1/repos/o/r/issues", {fake_forge::json(201, json::object())});
  forge.script("PUT", "/api/v1/user/starred/o/r", {fake_forge::raw(204, "")});
  forge.script("DELETE", "/api/v1/repos/o/r", {fake_forge::raw(204, "")});
  forge.script("POST", "/api/v1/repos/o/r/releases/7/assets", {fake_forge::json(201, json::object())});

  auto ok = [](auto r) -> rivozud::Result<void> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  std::vector<ShapeCase> cases = {
      {"segments are percent-encoded whole",
       [&](const Client& c) { return ok(c.get("/repos/{owner}/{repo}", {"a/b", "x y"}).raw_json()); }, "GET",
       "/api/v1/repos/a%2Fb/x%20y", "", std::nullopt},
      {"query in call order, form-encoded, absent optionals skipped, page before limit",
       [&](const Client& c) {
         std::optional<std::string> none;
         return ok(c.get("/repos/{owner}/{repo}/issues", {"o", "r"})
                       .limit(20)
                       .page(2)
                       .query("q", "a b&c=d+e")
                       .query("state", none)
                       .query("type", std::optional<std::string>("\xC3\xA9/~*"))
                       .query("labels", std::vector<std::string>{"x", "y"})
                       .query("since", std::int64_t{-3})
                       .query("flag", true)
                       .list("Issue"));
       },
       "GET", "/api/v1/repos/o/r/issues?q=a+b%26c%3Dd%2Be&type=%C3%A9%2F%7E*&labels=x&labels=y&since=-3&flag=true&page=2&limit=20",
       "", std::nullopt},
      {"numbers in decimal with their sign",
       [&](const Client& c) { return ok(c.get("/repos/{owner}/{repo}/issues/{index}", {"o", "r", -5}).raw_json()); },
       "GET", "/api/v1/repos/o/r/issues/-5", "", std::nullopt},
      {"option body with every member, unset ones null",
       [&](const Client& c) {
         return ok(c.post("/repos/{owner}/{repo}/issues", {"o", "r"})
                       .body(rivozud::option("CreateIssueOption", {{"title", "T \"q\""}, {"labels", json::array({1, 2})}}))
                       .record("Issue"));
       },
       "POST", "/api/v1/repos/o/r/issues",
       R"({"assignee":null,"assignees":null,"body":null,"closed":null,"due_date":null,"labels":[1,2],"milestone":null,"ref":null,"title":"T \"q\""})",
       "application/json"},
      {"PUT without body sends an empty one",
       [&](const Client& c) { return c.put("/user/starred/{owner}/{repo}", {"o", "r"}).none(); }, "PUT",
       "/api/v1/user/starred/o/r", "", std::nullopt},
      {"DELETE", [&](const Client& c) { return c.del("/repos/{owner}/{repo}", {"o", "r"}).none(); }, "DELETE",
       "/api/v1/repos/o/r", "", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    forge.clear_requests();
    auto r = tc.call(client(forge));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    auto sent = forge.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, tc.method);
    EXPECT_EQ(sent[0].target, tc.target);
    EXPECT_EQ(sent[0].body, tc.body);
    EXPECT_EQ(sent[0].header("content-type"), tc.content_type);
    EXPECT_EQ(sent[0].header("authorization"), "token s3cr3t");
    EXPECT_EQ(sent[0].header("user-agent"), std::string(rivozud::kDefaultUserAgent));
    if (tc.method != "GET" && tc.method != "DELETE") EXPECT_EQ(sent[0].header("content-length"), std::to_string(tc.body.size()));
  }
}

TEST(ForgeClientRequests, AnonymousClientWithOwnUserAgentAndBasePath) {
  fake_forge::FakeForge forge;
  forge.script("GET", "/api/v1/repos/o/r", {fake_forge::json(200, json::object())});
  // A path held by the base URL is not kept: requests go to /api/v1 at the origin.
  auto c = Client::create(url(forge.base_url() + "forge/sub/"), std::nullopt, "pallo-client/0.8.1 (x)");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->get("/repos/{owner}/{repo}", {"o", "r"}).record("Repository"));
  auto sent = forge.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/api/v1/repos/o/r");
  EXPECT_FALSE(sent[0].header("authorization"));
  EXPECT_EQ(sent[0].header("user-agent"), "pallo-client/0.8.1 (x)");
}

TEST(ForgeClientRequests, MultipartUpload) {
  fake_forge::FakeForge forge;
  forge.script("POST", "/api/v1/repos/o/r/releases/7/assets",
               {fake_forge::json(201, {{"id", 3}, {"name", "n.bin"}, {"size", 5}})});
  auto r = client(forge)
               .post("/repos/{owner}/{repo}/releases/{id}/assets", {"o", "r", 7})
               .query("name", "n a.bin")
               .multipart({{"attachment", "file", std::string("a\0b\r\n", 5), std::nullopt}})
               .record("Attachment");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ((*r)["id"], 3);
  auto sent = forge.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/api/v1/repos/o/r/releases/7/assets?name=n+a.bin");
  auto type = sent[0].header("content-type").value_or("");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(sent[0].body, "--" + boundary +
                              "\r\nContent-Disposition: form-data; name=\"attachment\"; filename=\"file\"\r\n\r\n" +
                              std::string("a\0b\r\n", 5) + "\r\n--" + boundary + "--\r\n");
}

TEST(ForgeClientRequests, RefusedBeforeAnyRequest) {
  fake_forge::FakeForge forge;
  auto c = client(forge);
  for (std::string bad : {".", ".."}) {
    auto r = c.get("/repos/{owner}/{repo}", {"o", bad}).record("Repository");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::PathSegment);
    EXPECT_TRUE(r.error().is_refusal());
    EXPECT_EQ(r.error().display(), "path segment `" + bad + "` is not allowed");
  }
  // Dots inside a value are ordinary characters.
  forge.script("GET", "/api/v1/repos/o/...", {fake_forge::json(200, json::object())});
  EXPECT_TRUE(c.get("/repos/{owner}/{repo}", {"o", "..."}).record("Repository"));

  auto unknown_member = c.post("/repos/{owner}/{repo}/issues", {"o", "r"})
                            .body(rivozud::option("CreateIssueOption", {{"titel", "x"}}))
                            .record("Issue");
  ASSERT_FALSE(unknown_member);
  EXPECT_EQ(unknown_member.error().kind, ErrorKind::Usage);
  auto unknown_endpoint = c.get("/no/such/{x}", {"y"}).none();
  ASSERT_FALSE(unknown_endpoint);
  EXPECT_EQ(unknown_endpoint.error().kind, ErrorKind::Usage);
  auto wrong_arity = c.get("/repos/{owner}/{repo}", {"o"}).none();
  ASSERT_FALSE(wrong_arity);
  EXPECT_EQ(forge.requests().size(), 1u);  // only the "..." request went out
}

TEST(ForgeClientCreate, RefusesBadBaseOrToken) {
  struct Case {
    std::string base;
    std::optional<std::string> token;
    std::string text;
  };
  std::vector<Case> cases = {
      {"ftp://forge.example/", std::nullopt, "scheme must be http or https"},
      {"http://forge.example/", std::string("abc\ndef"), "API key should be ascii"},
      {"http://forge.example/", std::string("caf\xC3\xA9"), "API key should be ascii"},
      {"http://forge.example/", std::string(9000, 'a'), "the provided authorization was too long to accept"},
  };
  for (const auto& tc : cases) {
    auto u = support::Url::parse(tc.base);
    ASSERT_TRUE(u) << tc.base;
    auto c = Client::create(*u, tc.token);
    ASSERT_FALSE(c) << tc.text;
    EXPECT_EQ(c.error().display(), tc.text);
  }
}

// ---- how answers are read -----------------------------------------------------------

TEST(ForgeClientAnswers, StatusesAndBodies) {
  struct Case {
    std::string method, path_template, forge_path;
    Answer answer;
    std::string display;  // empty: success
  };
  const std::string repo = "/api/v1/repos/o/r";
  std::vector<Case> cases = {
      {"GET", "/repos/{owner}/{repo}", repo, fake_forge::json(404, {{"message", "repo gone"}}), "not found: repo gone"},
      {"GET", "/repos/{owner}/{repo}", repo, fake_forge::raw(404, ""), "not found"},
      // An error body that is not the forge's error object cannot be read.
      {"GET", "/repos/{owner}/{repo}", repo, fake_forge::raw(404, "<html>proxy</html>"),
       "the response from rivozud was not properly structured"},
      {"GET", "/repos/{owner}/{repo}", repo, fake_forge::raw(404, "[\"gone\"]"),
       "the response from rivozud was not properly structured"},
      {"GET", "/repos/{owner}/{repo}", repo, fake_forge::json(404, {{"message", nullptr}}), "not found"},
      {"GET", "/repos/{owner}/{repo}", repo, fake_forge::json(404, {{"message", 5}}),
       "the response from rivozud was not properly structured"},
      {"DELETE", "/repos/{owner}/{repo}", repo, fake_forge::json(403, {{"message", "no"}}), "access denied: no"},
      {"PATCH", "/repos/{owner}/{repo}", repo, fake_forge::json(422, {{"message", "bad name"}}), "validation failed: bad name"},
      {"POST", "/repos/{owner}/{repo}/issues", repo + "/issues", fake_forge::json(423, json::object()), "repo archived"},
      {"POST", "/repos/{owner}/{repo}/issues", repo + "/issues", fake_forge::json(412, {{"message", "m"}}), "api error: m"},
      {"PUT", "/repos/{owner}/{repo}/topics", repo + "/topics", fake_forge::json(422, {{"message", "t"}}), "invalid topics: t"},
      {"GET", "/user", "/api/v1/user", fake_forge::json(401, {{"message", "token expired"}}), "unauthorized: token expired"},
      {"POST", "/repos/{owner}/{repo}/releases/{id}/assets", repo + "/releases/7/assets", fake_forge::raw(413, ""),
       "status code 413"},
      // Not documented for the endpoint: the standard phrase, or none.
      {"GET", "/repos/{owner}/{repo}", repo, fake_forge::json(500, {{"message", "boom"}}),
       "unexpected status code 500 Internal Server Error"},
      {"GET", "/repos/{owner}/{repo}", repo, fake_forge::raw(418, ""), "unexpected status code 418 I'm a teapot"},
      {"GET", "/repos/{owner}/{repo}", repo, fake_forge::raw(299, ""), "unexpected status code 299 "},
      {"DELETE", "/repos/{owner}/{repo}", repo, fake_forge::raw(200, ""), "unexpected status code 200 OK"},
      // Redirects are not followed, so the token never reaches another host.
      {"GET", "/repos/{owner}/{repo}", repo, fake_forge::raw(302, "", {{"Location", "http://127.0.0.2/x"}}),
       "unexpected status code 302 Found"},
      // Success statuses and bodies.
      {"GET", "/repos/{owner}/{repo}", repo, fake_forge::json(200, {{"id", 1}}), ""},
      {"GET", "/repos/{owner}/{repo}", repo, fake_forge::raw(200, "{\"id\": 1"),
       "the response from rivozud was not properly structured"},
      {"GET", "/repos/{owner}/{repo}", repo, fake_forge::json(200, {{"id", "one"}}),
       "the response from rivozud was not properly structured"},
      {"GET", "/repos/{owner}/{repo}", repo, fake_forge::json(200, {{"owner", {{"id", 1.5}}}}),
       "the response from rivozud was not properly structured"},
      {"GET", "/repos/{owner}/{repo}", repo, fake_forge::json(200, json::array()),
       "the response from rivozud was not properly structured"},
      {"GET", "/repos/{owner}/{repo}", repo, fake_forge::json(200, {{"id", 1}}, {{"X-Total-Count", "12x"}}),
       "the response from rivozud was not properly structured"},
      {"GET", "/repos/{owner}/{repo}", repo, fake_forge::json(200, {{"id", 1}}, {{"X-Total-Count", "-4"}}), ""},
  };
  fake_forge::FakeForge forge;
  auto c = client(forge);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path_template + " " + std::to_string(tc.answer.status) + " " + tc.answer.body);
    forge.script(tc.method, tc.forge_path, {tc.answer});
    forge.clear_requests();
    auto args = tc.path_template.find("{id}") != std::string::npos
                    ? std::vector<rivozud::PathArg>{"o", "r", 7}
                    : tc.path_template.find("{owner}") != std::string::npos ? std::vector<rivozud::PathArg>{"o", "r"}
                                                                             : std::vector<rivozud::PathArg>{};
    rivozud::Request req = tc.method == "GET"      ? c.get(tc.path_template, args)
                           : tc.method == "POST"   ? c.post(tc.path_template, args)
                           : tc.method == "PUT"    ? c.put(tc.path_template, args)
                           : tc.method == "PATCH"  ? c.patch(tc.path_template, args)
                                                   : c.del(tc.path_template, args);
    rivozud::Result<void> r;
    if (tc.method == "GET" && tc.path_template == "/repos/{owner}/{repo}") {
      auto rec = req.record("Repository");
      if (!rec) r = std::unexpected(rec.error());
    } else {
      r = req.none();
    }
    if (tc.display.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().display();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display(), tc.display);
    }
    EXPECT_EQ(forge.requests().size(), 1u);
  }
}

TEST(ForgeClientAnswers, TextBytesAndTransport) {
  fake_forge::FakeForge forge;
  auto c = client(forge);
  const std::string raw_path = "/api/v1/repos/o/r/raw/a%2Fb.txt";
  forge.script("GET", raw_path, {fake_forge::raw(200, "  h\xC3\xA9llo\n"), fake_forge::raw(200, "\xFF\xFE")});
  auto t = c.get("/repos/{owner}/{repo}/raw/{filepath}", {"o", "r", "a/b.txt"}).text();
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, "  h\xC3\xA9llo\n");
  auto bad = c.get("/repos/{owner}/{repo}/raw/{filepath}", {"o", "r", "a/b.txt"}).text();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::BadStructure);
  auto bytes = c.get("/repos/{owner}/{repo}/raw/{filepath}", {"o", "r", "a/b.txt"}).bytes();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "\xFF\xFE");

  // A forge that is not there: the HTTP client's text, no token, no user-info.
  int port = forge.port();
  forge.stop();
  auto gone_base = url("http://alice:hunter2@127.0.0.1:" + std::to_string(port) + "/");
  auto gone = Client::create(gone_base, std::string("s3cr3t"));
  ASSERT_TRUE(gone);
  auto r = gone->get("/repos/{owner}/{repo}", {"o", "r"}).record("Repository");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Transport);
  auto text = r.error().display();
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_EQ(text.find("alice"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
}

TEST(ForgeClientAnswers, RawRequestOutsideTheApi) {
  fake_forge::FakeForge forge;
  forge.script("GET", "/forge/attachments/u-1", {fake_forge::raw(404, "nope")});
  auto c = client(forge, "s3cr3t", "ua/1");
  auto r = c.send_raw("GET", url(forge.base_url() + "forge/attachments/u-1"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "nope");
  auto sent = forge.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "token s3cr3t");
  EXPECT_EQ(sent[0].header("user-agent"), "ua/1");
}

// ---- paging -------------------------------------------------------------------------

json labels(int from, int n) {
  json a = json::array();
  for (int i = from; i < from + n; ++i) a.push_back({{"id", i}, {"name", "l" + std::to_string(i)}});
  return a;
}

TEST(ForgeClientPaging, EveryPageAcrossThreePages) {
  fake_forge::FakeForge forge;
  const std::string p = "/api/v1/repos/o/r/labels";
  forge.script("GET", p + "?sort=x", {fake_forge::json(200, labels(1, 2), {{"x-total-count", "5"}})});
  forge.script("GET", p + "?sort=x&page=2", {fake_forge::json(200, labels(3, 2), {{"x-total-count", "5"}})});
  forge.script("GET", p + "?sort=x&page=3", {fake_forge::json(200, labels(5, 1), {{"x-total-count", "5"}})});
  auto r = client(forge).get("/repos/{owner}/{repo}/labels", {"o", "r"}).query("sort", "x").page(9).all("Label");
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ((*r)[i]["id"], i + 1);
  auto sent = forge.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].target, p + "?sort=x");
  EXPECT_EQ(sent[1].target, p + "?sort=x&page=2");
  EXPECT_EQ(sent[2].target, p + "?sort=x&page=3");
}

TEST(ForgeClientPaging, TotalHeaderRules) {
  struct Case {
    std::string name;
    std::vector<Answer> pages;  // page 1, 2, ...
    std::optional<std::size_t> items;  // absent: fails as not properly structured
    std::size_t requests;
    rivozud::Request::Untotalled untotalled = rivozud::Request::Untotalled::fails;
  };
  constexpr auto complete = rivozud::Request::Untotalled::complete;
  std::vector<Case> cases = {
      {"missing header fails", {fake_forge::json(200, labels(1, 1))}, std::nullopt, 1},
      {"malformed header fails", {fake_forge::json(200, labels(1, 1), {{"x-total-count", "1.0"}})}, std::nullopt, 1},
      {"missing on a later page fails",
       {fake_forge::json(200, labels(1, 1), {{"x-total-count", "3"}}), fake_forge::json(200, labels(2, 1))},
       std::nullopt, 2},
      {"stops at the first empty page below the total",
       {fake_forge::json(200, labels(1, 1), {{"x-total-count", "9"}}),
        fake_forge::json(200, json::array(), {{"x-total-count", "9"}})},
       1, 2},
      {"zero total", {fake_forge::json(200, json::array(), {{"x-total-count", "0"}})}, 0, 1},
      {"more than the total on one page", {fake_forge::json(200, labels(1, 3), {{"x-total-count", "+2"}})}, 3, 1},
      // A listing that takes an answer without a total as the whole collection.
      {"complete: missing header ends", {fake_forge::json(200, labels(1, 2)), fake_forge::json(200, labels(3, 1))},
       2, 1, complete},
      {"complete: missing on a later page ends",
       {fake_forge::json(200, labels(1, 1), {{"x-total-count", "3"}}), fake_forge::json(200, labels(2, 1)),
        fake_forge::json(200, labels(3, 1), {{"x-total-count", "3"}})},
       2, 2, complete},
      {"complete: malformed header still fails", {fake_forge::json(200, labels(1, 1), {{"x-total", "many"}})},
       std::nullopt, 1, complete},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake_forge::FakeForge forge;
    const std::string p = "/api/v1/repos/o/r/labels";
    for (std::size_t i = 0; i < tc.pages.size(); ++i)
      forge.script("GET", i == 0 ? p : p + "?page=" + std::to_string(i + 1), {tc.pages[i]});
    auto r = client(forge).get("/repos/{owner}/{repo}/labels", {"o", "r"}).all("Label", tc.untotalled);
    if (tc.items) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->size(), *tc.items);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), "the response from rivozud was not properly structured");
    }
    EXPECT_EQ(forge.requests().size(), tc.requests);
  }
}

TEST(ForgeClientPaging, CountOnly) {
  fake_forge::FakeForge forge;
  const std::string p = "/api/v1/repos/o/r/labels?page=1&limit=1";
  auto c = client(forge);
  forge.script("GET", p, {fake_forge::json(200, labels(1, 1), {{"x-total-count", "42"}}),
                          fake_forge::json(200, labels(1, 1)),
                          fake_forge::json(200, labels(1, 1), {{"x-total-count", "9223372036854775808"}})});
  auto first = c.get("/repos/{owner}/{repo}/labels", {"o", "r"}).count();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 42);
  auto absent = c.get("/repos/{owner}/{repo}/labels", {"o", "r"}).count();
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, 0);
  auto overflow = c.get("/repos/{owner}/{repo}/labels", {"o", "r"}).count();
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().kind, ErrorKind::BadStructure);

  // With a record named, the one record must decode as that record.
  forge.script("GET", p, {fake_forge::json(200, labels(1, 1), {{"x-total-count", "7"}}),
                          fake_forge::json(200, json::array({{{"id", "one"}}}), {{"x-total-count", "7"}})});
  auto decoded = c.get("/repos/{owner}/{repo}/labels", {"o", "r"}).count("Label");
  ASSERT_TRUE(decoded) << decoded.error().display();
  EXPECT_EQ(*decoded, 7);
  auto wrong = c.get("/repos/{owner}/{repo}/labels", {"o", "r"}).count("Label");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(), "the response from rivozud was not properly structured");
}

}  // namespace
