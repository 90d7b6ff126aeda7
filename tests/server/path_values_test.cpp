// "." and ".." as a path value are refused after decoding, the tier gate and the checks
// a tool makes before it takes its forge client: before any credential is read and
// before any request. Values that do not travel in a path are left alone.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "common/tool_harness.hpp"
#include "pallo-client/src/keys.hpp"
#include "pallo-client/src/url_resolve.hpp"
#include "pallo_client/temp_home.hpp"

namespace {

using namespace tool_test;
using test_support::TempHome;

std::string refusal(std::string_view dots) { return "-32600 path segment `" + std::string(dots) + "` is not allowed"; }

struct Case {
  const char* tool;
  json args;
  const char* dots;  // the value named in the refusal
};

const Case kRefused[] = {
    {"delete_tag", {{"owner", "o"}, {"repo", "r"}, {"name", ".."}}, ".."},
    // The head is only used after the branches are listed: still nothing is sent.
    {"find_pull_request_by_branch", {{"owner", "o"}, {"repo", "r"}, {"head", ".."}}, ".."},
    {"get_repo", {{"owner", "."}, {"repo", "r"}}, "."},
    {"set_issue_labels", {{"owner", ".."}, {"repo", "r"}, {"index", 1}, {"add", {"bug"}}}, ".."},
    {"create_org_repo", {{"name", "n"}, {"org", ".."}}, ".."},
    // After the tools' own checks, which these pass.
    {"list_packages", {{"owner", ".."}, {"type", "Generic"}}, ".."},
    {"add_issue_attachment", {{"owner", "o"}, {"repo", "."}, {"index", 1}, {"content", "eA=="}, {"filename", "f"}}, "."},
    {"merge_pull_request", {{"owner", "o"}, {"repo", ".."}, {"index", 1}}, ".."},
    {"create_hook", {{"owner", "."}, {"repo", "r"}, {"type", "gitea"}, {"url", "http://127.0.0.1/"}}, "."},
    // A tool that takes its client before its own check refuses dots before both.
    {"edit_org", {{"org", ".."}, {"visibility", "hidden"}}, ".."},
    {"get_release_archive", {{"owner", "o"}, {"repo", "r"}, {"archive", ".."}}, ".."},
    {"remove_team_repo", {{"id", 3}, {"org", "o"}, {"repo", ".."}}, ".."},
    // Several: the first in the request path is named.
    {"get_pull_request_by_base_head", {{"owner", "o"}, {"repo", "r"}, {"base", "."}, {"head", ".."}}, "."},
    {"get_package", {{"owner", "o"}, {"type", "generic"}, {"name", ".."}, {"version", "."}}, ".."},
};

// No token, so every call that got as far would read keys.json.
server::RivozudServer tokenless(const fake_forge::FakeForge& forge) {
  return server::RivozudServer(*support::Url::parse(forge.base_url()), std::nullopt, server::WritePolicy{true, true});
}

void expect_refusals_without_requests(const server::RivozudServer& s, const fake_forge::FakeForge& forge) {
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(error_text(s.tool_table().call(s, c.tool, c.args)), refusal(c.dots));
  }
  EXPECT_EQ(lines(forge), std::vector<std::string>{});
}

TEST(PathValues, RefusedBeforeAnExpiredLoginIsRenewed) {
  TempHome home;
  fake_forge::FakeForge forge;
  auto base = *support::Url::parse(forge.base_url());
  // A login that every credential read would renew first.
  const std::string host = std::string(pallo_client::url_resolve::host_name(base));
  TempHome::write(home.config_dir() / "client_ids", host + " cid\n");
  forge.script("POST", "/login/oauth/access_token",
               {fake_forge::json(200, {{"access_token", "new"}, {"refresh_token", "r2"}, {"token_type", "bearer"},
                                       {"expires_in", 3600}})});
  pallo_client::keys::KeyInfo keys;
  keys.hosts[host] = pallo_client::keys::LoginInfo{pallo_client::keys::OAuthLogin{
      "alice", "old", "r1",
      pallo_client::keys::OffsetDateTime::from_instant(std::chrono::system_clock::now() - std::chrono::hours(1))}};
  ASSERT_TRUE(keys.save());
  const std::string before = TempHome::read(home.keys_file());

  expect_refusals_without_requests(tokenless(forge), forge);
  EXPECT_EQ(TempHome::read(home.keys_file()), before);

  // The same login is renewed by a call that passes (so the setup above does renew).
  forge.script("GET", "/api/v1/repos/o/r", {fake_forge::json(200, json::object())});
  auto s = tokenless(forge);
  auto r = s.tool_table().call(s, "get_repo", {{"owner", "o"}, {"repo", "r"}});
  EXPECT_TRUE(r.has_value()) << error_text(r);
  EXPECT_EQ(lines(forge), (std::vector<std::string>{"POST /login/oauth/access_token", "GET /api/v1/repos/o/r"}));
}

TEST(PathValues, RefusedWhateverTheCredentialFileHolds) {
  TempHome home;
  fake_forge::FakeForge forge;
  TempHome::write(home.keys_file(), "{ not json");
  expect_refusals_without_requests(tokenless(forge), forge);
  EXPECT_EQ(TempHome::read(home.keys_file()), "{ not json");
  // A call without dots does reach the file and answers its error.
  auto s = tokenless(forge);
  auto r = s.tool_table().call(s, "get_repo", {{"owner", "o"}, {"repo", "r"}});
  EXPECT_EQ(r ? 0 : r.error().code, -32603) << error_text(r);
}

// A call with both a fault of the tool's own checks, which come before its forge client,
// and a dot segment gets the tool's own text. Where the client comes first (the
// organisation, team and user tools), the dots are refused before it.
TEST(PathValues, ToolsOwnChecksComeBeforeTheDotRefusal) {
  TempHome home;
  TempHome::write(home.keys_file(), "{ not json");
  fake_forge::FakeForge forge;
  auto s = tokenless(forge);
  struct Order {
    const char* tool;
    json args;
    std::string error;  // the answer's start
  } cases[] = {
      {"add_issue_attachment",
       {{"owner", "o"}, {"repo", ".."}, {"index", 1}, {"file_path", "/nonexistent"}, {"content", "eA=="}},
       "-32600 provide exactly one of `file_path` or `content`, not both"},
      {"add_issue_attachment", {{"owner", ".."}, {"repo", "r"}, {"index", 1}, {"content", "eA=="}},
       "-32600 `filename` is required with `content`"},
      {"create_release_attachment", {{"owner", ".."}, {"repo", "r"}, {"id", 1}, {"file_path", "/nonexistent/f"}},
       "-32600 cannot read /nonexistent/f: "},
      {"merge_pull_request", {{"owner", ".."}, {"repo", "r"}, {"index", 1}, {"style", "bogus"}},
       "-32600 unknown merge style `bogus`"},
      {"get_pull_request_diff", {{"owner", "o"}, {"repo", "."}, {"index", 1}, {"diff_type", "bogus"}},
       "-32600 diff_type must be `diff` or `patch`, got `bogus`"},
      {"add_collaborator", {{"owner", "o"}, {"repo", "r"}, {"collaborator", ".."}, {"permission", "owner"}},
       "-32600 permission must be read|write|admin, got `owner`"},
      {"create_hook", {{"owner", ".."}, {"repo", "r"}, {"type", "bogus"}, {"url", "http://127.0.0.1/"}},
       "-32600 unknown webhook type `bogus`"},
      {"create_hook", {{"owner", "o"}, {"repo", ".."}, {"type", "gitea"}, {"url", "no url"}},
       "-32600 invalid webhook url: "},
      {"list_packages", {{"owner", ".."}, {"type", "no-such-type"}},
       "-32600 unknown package type `no-such-type`; expected one of alpine|"},
      {"edit_org", {{"org", ".."}, {"visibility", "hidden"}}, refusal("..")},
      {"create_team", {{"org", "."}, {"name", "n"}, {"permission", "owner"}}, refusal(".")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + (" " + c.args.dump()));
    std::string answer = error_text(s.tool_table().call(s, c.tool, c.args));
    EXPECT_EQ(answer.substr(0, c.error.size()), c.error) << answer;
  }
  EXPECT_EQ(lines(forge), std::vector<std::string>{});
  EXPECT_EQ(TempHome::read(home.keys_file()), "{ not json");
}

TEST(PathValues, DecodingAndTierGateComeFirst) {
  Harness h(/*allow_edit=*/false, /*allow_delete=*/false);
  EXPECT_EQ(error_text(h.call("delete_tag", {{"owner", "o"}, {"repo", "r"}, {"name", ".."}})),
            "-32600 " + std::string(server::kDeleteRefusal));
  EXPECT_EQ(error_text(h.call("delete_tag", {{"owner", ".."}, {"repo", "r"}})),
            "-32602 failed to deserialize parameters: missing field `name`");
  EXPECT_TRUE(h.forge.requests().empty());
}

// Dots in titles, bodies, query values and ignored fields go to the forge as given.
TEST(PathValues, OtherValuesPassThrough) {
  struct Pass {
    const char* tool;
    json args;
    const char* first_request;
  } cases[] = {
      {"create_issue", {{"owner", "o"}, {"repo", "r"}, {"title", ".."}, {"body", "."}}, "POST /api/v1/repos/o/r/issues"},
      {"create_pull_request", {{"owner", "o"}, {"repo", "r"}, {"title", "."}, {"head", ".."}, {"base", "."}},
       "POST /api/v1/repos/o/r/pulls"},
      {"list_issues", {{"owner", "o"}, {"repo", "r"}, {"labels", ".."}, {"assignee", "."}},
       "GET /api/v1/repos/o/r/issues?state=open&labels=..&assigned_by=."},
      {"get_raw_file", {{"owner", "o"}, {"repo", "r"}, {"filepath", "a"}, {"ref", ".."}},
       "GET /api/v1/repos/o/r/raw/a?ref=.."},
      {"create_user_repo", {{"name", "n"}, {"org", ".."}}, "POST /api/v1/user/repos"},
      {"find_release", {{"owner", "o"}, {"repo", "r"}, {"name", ".."}}, "GET /api/v1/repos/o/r/releases"},
      {"create_tag", {{"owner", "o"}, {"repo", "r"}, {"tag_name", ".."}}, "POST /api/v1/repos/o/r/tags"},
      {"get_tag", {{"owner", "o"}, {"repo", "r"}, {"name", "..."}}, "GET /api/v1/repos/o/r/tags/..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    Harness h;  // unscripted: the forge answers 501
    auto r = h.call(c.tool, c.args);
    EXPECT_NE(error_text(r).substr(0, 7), "-32600 ") << error_text(r);
    auto sent_lines = lines(h.forge);
    ASSERT_FALSE(sent_lines.empty());
    EXPECT_EQ(sent_lines.front(), c.first_request);
  }
}

// Every text field of every tool: a field whose value the tool's first request carries as
// a path segment (found by sending a marker value) is refused as ".." without reading the
// credential file; a field that reached a request elsewhere is not refused.
TEST(PathValues, EveryToolEveryTextField) {
  TempHome home;
  TempHome::write(home.keys_file(), "{ not json");
  fake_forge::FakeForge forge;  // unscripted: every request is answered 501
  auto with_token = make_server(forge, true, true);
  auto without = tokenless(forge);
  // Values the tools check themselves before they send anything.
  const std::map<std::string, json> valid = {
      {"create_hook", {{"type", "gitea"}, {"url", "http://127.0.0.1/"}}},
      {"add_issue_attachment", {{"content", "eA=="}, {"name", "n"}}},
      {"list_packages", {{"type", "generic"}}},
  };
  // Path values of a later request only.
  const std::set<std::string> later = {"find_pull_request_by_branch.head"};
  std::size_t path_fields = 0;
  const auto schemas = input_schemas(with_token);
  for (const auto& e : with_token.tool_table().entries()) {
    if (!e.record) continue;
    const json& schema = schemas.at(e.name);
    json base = json::object();
    for (const auto& key : schema.value("required", json::array())) {
      const auto& type = schema["properties"][key.get<std::string>()]["type"];
      base[key.get<std::string>()] = type == "string" ? json("x") : json(1);
    }
    if (auto v = valid.find(e.name); v != valid.end()) base.update(v->second);
    for (const auto& [key, property] : schema["properties"].items()) {
      if (property["type"] != "string" && property["type"] != json{"string", "null"}) continue;
      const std::string field = e.name + "." + key;
      SCOPED_TRACE(field);
      json args = base;
      args[key] = "p-" + key;
      forge.clear_requests();
      (void)with_token.tool_table().call(with_token, e.name, args);
      auto sent = forge.requests();
      bool in_path = false;
      if (!sent.empty()) {
        std::string_view path = sent[0].target;
        path = path.substr(0, path.find('?'));
        for (std::size_t at = 0; at != std::string_view::npos;) {
          auto next = path.find('/', at + 1);
          in_path |= path.substr(at + 1, next == std::string_view::npos ? next : next - at - 1) == "p-" + key;
          at = next;
        }
      }
      args[key] = "..";
      forge.clear_requests();
      const bool refused = error_text(without.tool_table().call(without, e.name, args)) == refusal("..");
      EXPECT_TRUE(forge.requests().empty());
      if (in_path) {
        ++path_fields;
        EXPECT_TRUE(refused) << "a path value that reaches the credentials";
      } else if (!sent.empty() && !later.contains(field)) {
        EXPECT_FALSE(refused) << "not a path value, yet refused";
      }
    }
  }
  EXPECT_GT(path_fields, 100u);  // the probe found the tools' path values
}

}  // namespace
