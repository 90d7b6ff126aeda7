// Every tool's one request as the forge receives it (method, target, body bytes) and
// the answer it gives: the forge's record rendered again, or its own small object.
#include "repo_settings_tools/fixture.hpp"

namespace {

using namespace repo_settings_tools;

// A compact body with every member named, in the given order, null unless set.
std::string body_of(const std::vector<const char*>& members, const nlohmann::ordered_json& set) {
  // `ordered_json` keeps insertion order, so the dump follows `members`. The comparison is on
  // bytes, which makes the order part of the expectation.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  // Walks `members`, not `set`, so a name in `set` that isn't in the list is dropped silently. The
  // `contains` test is needed because reading an absent key of a const object is undefined.
  // Members {key, read_only, title} with title "t" and key "k" give
  // {"key":"k","read_only":null,"title":"t"}. False and empty strings count as set and stay as
  // they are.
  for (const char* m : members) body[m] = set.contains(m) ? set[m] : nlohmann::ordered_json();
  return body.dump();
}

// Names all 25 members of the create body in alphabetical order. Order and spelling both end up in
// the expected bytes, so an entry can't be moved or tidied without changing what the tests demand.
const std::vector<const char*> kProtectionMembers = {
    "apply_to_admins", "approvals_whitelist_teams", "approvals_whitelist_username",
    "block_on_official_review_requests", "block_on_outdated_branch", "block_on_rejected_reviews", "branch_name",
    "dismiss_stale_approvals", "enable_approvals_whitelist", "enable_merge_whitelist", "enable_push",
    "enable_push_whitelist", "enable_status_check", "ignore_stale_approvals", "merge_whitelist_teams",
    "merge_whitelist_usernames", "protected_file_patterns", "push_whitelist_deploy_keys", "push_whitelist_teams",
    "push_whitelist_usernames", "require_signed_commits", "required_approvals", "rule_name", "status_check_contexts",
    "unprotected_file_patterns"};

// The edit option lacks the two name members: the path selects the rule.
std::string protection_body(const nlohmann::ordered_json& set, bool create) {
  // Collects the names for the chosen form: 25 for a create, 23 for an edit.
  std::vector<const char*> members;
  for (const char* m : kProtectionMembers)
    if (create || (std::string_view(m) != "branch_name" && std::string_view(m) != "rule_name")) members.push_back(m);
  return body_of(members, set);
}

// One row describes one call from arguments to answer, and `run` carries it out.
struct Case {
  const char* tool;
  json args;            // beside owner "o" and repo "r"
  std::string method;
  // In these rows the route is scripted without a query even where `target` has one: `list_tags`
  // scripts /tags and is sent as /tags?page=1&limit=20.
  std::string path;     // scripted route
  Answer reply;
  std::string target;   // as sent
  std::string body;     // as sent; empty for none
  // When this is empty and `field` is null too, as for `list_collaborators`, the row checks the
  // request and that the call succeeded, but not the answer's content.
  std::string result;   // exact answer text; empty: checked through `field`
  json field = nullptr; // one member the rendered record must hold
};

// Plays each row against its own forge and server, so no scripted answer or recorded request
// carries over to the next row.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
    Harness h;
    // Replaces the harness's server with one that has both tiers open, since the rows include edit
    // and destructive tools.
    h.server = make_server(h.forge, true, true);
    h.forge.script(c.method, c.path, {c.reply});
    auto r = h.call(c.tool, with_repo(c.args));
    // A fatal failure leaves `run` and skips the remaining rows, but the test that called it goes
    // on. It has to be fatal because `*r` is read below.
    ASSERT_TRUE(r.has_value()) << error_text(r);
    // Comparing with a one-element list also proves that the tool sent exactly one request.
    EXPECT_EQ(raw_sent(h.forge), (std::vector<RawSent>{{c.method + " " + c.target, c.body}}));
    // The content type is checked just for requests that carry a body.
    if (!c.body.empty()) {
      EXPECT_EQ(h.forge.requests()[0].header("content-type"), "application/json");
    }
    if (!c.result.empty()) {
      EXPECT_EQ(*r, c.result);
    }
    if (!c.field.is_null()) {
      // Looks at the members named in `field` and ignores the rest. Since `got[k]` yields null for
      // an absent key, an expected null is met by a null member and by a missing one alike.
      auto got = json::parse(*r);
      for (auto& [k, v] : c.field.items()) EXPECT_EQ(got[k], v) << k;
    }
  }
}

// Success without content. The tools that receive it have no record to render, so they build their
// own small answer, such as `deleted` with the id.
const Answer kNoContent = fake_forge::raw(204, "");

// Label colours and names go out exactly as given: "#00aabb" keeps its hash, "00AABB" its
// capitals, and an empty name is still sent.
TEST(RepoSettingsRequests, Labels) {
  // The full member list of a label body. `label({})` is thus an edit that sets nothing: all five
  // members are present and null.
  auto label = [](nlohmann::ordered_json set) {
    return body_of({"color", "description", "exclusive", "is_archived", "name"}, set);
  };
  // Differs from the rendered record on purpose: `is_archived` is absent and should come out as
  // null, and `extra` is unknown and should vanish.
  const json a_label = {{"id", 3}, {"name", "bug"}, {"color", "00aabb"}, {"extra", 1}};
  // The first row announces 90 labels but returns one. As `run` accepts a single request, this
  // pins that the tool doesn't fetch further pages. The id -3 shows that a negative id is put into
  // the path unchanged.
  run({
      {"list_repo_labels", json::object(), "GET", "/api/v1/repos/o/r/labels",
       fake_forge::json(200, json::array({a_label}), {{"x-total-count", "90"}}), "/api/v1/repos/o/r/labels", "", "",
       nullptr},
      {"create_repo_label", {{"name", "bug"}, {"color", "#00aabb"}}, "POST", "/api/v1/repos/o/r/labels",
       fake_forge::json(201, a_label), "/api/v1/repos/o/r/labels", label({{"color", "#00aabb"}, {"name", "bug"}}), "",
       {{"id", 3}, {"is_archived", nullptr}}},
      {"create_repo_label", {{"name", ""}, {"color", "00AABB"}, {"description", "d"}, {"exclusive", false}}, "POST",
       "/api/v1/repos/o/r/labels", fake_forge::json(201, a_label), "/api/v1/repos/o/r/labels",
       label({{"color", "00AABB"}, {"description", "d"}, {"exclusive", false}, {"name", ""}}), "", {{"id", 3}}},
      {"edit_repo_label", {{"id", 3}}, "PATCH", "/api/v1/repos/o/r/labels/3", fake_forge::json(200, a_label),
       "/api/v1/repos/o/r/labels/3", label({}), "", {{"name", "bug"}}},
      {"edit_repo_label", {{"id", -3}, {"exclusive", false}, {"name", "n"}}, "PATCH", "/api/v1/repos/o/r/labels/-3",
       fake_forge::json(200, a_label), "/api/v1/repos/o/r/labels/-3", label({{"exclusive", false}, {"name", "n"}}),
       "", {{"id", 3}}},
      {"delete_repo_label", {{"id", 7}}, "DELETE", "/api/v1/repos/o/r/labels/7", kNoContent,
       "/api/v1/repos/o/r/labels/7", "", "{\n  \"deleted\": true,\n  \"id\": 7\n}"},
  });
  // The list is the forge's first page only, rendered as the `Label` record.
  Harness h;
  h.forge.script("GET", "/api/v1/repos/o/r/labels", {fake_forge::json(200, json::array({a_label}))});
  auto list = h.ok("list_repo_labels", kOwnerRepo);
  // Fatal, because the lines below index the first element.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].contains("extra"));
  EXPECT_EQ(list[0]["color"], "00aabb");
}

// An unset `read_only` is sent as null and an explicit false as false, so the forge can tell the
// two apart.
TEST(RepoSettingsRequests, DeployKeys) {
  auto key = [](nlohmann::ordered_json set) { return body_of({"key", "read_only", "title"}, set); };
  const json a_key = {{"id", 5}, {"title", "ci"}, {"read_only", true}};
  // An empty title isn't refused or replaced; it reaches the forge as "".
  run({
      {"list_deploy_keys", json::object(), "GET", "/api/v1/repos/o/r/keys", fake_forge::json(200, json::array()),
       "/api/v1/repos/o/r/keys", "", "[]"},
      {"get_deploy_key", {{"id", 5}}, "GET", "/api/v1/repos/o/r/keys/5", fake_forge::json(200, a_key),
       "/api/v1/repos/o/r/keys/5", "", "", {{"title", "ci"}}},
      {"create_deploy_key", {{"title", ""}, {"key", "ssh-ed25519 AAAA x"}}, "POST", "/api/v1/repos/o/r/keys",
       fake_forge::json(201, a_key), "/api/v1/repos/o/r/keys",
       key({{"key", "ssh-ed25519 AAAA x"}, {"title", ""}}), "", {{"id", 5}}},
      {"create_deploy_key", {{"title", "t"}, {"key", "k"}, {"read_only", false}}, "POST", "/api/v1/repos/o/r/keys",
       fake_forge::json(201, a_key), "/api/v1/repos/o/r/keys",
       key({{"key", "k"}, {"read_only", false}, {"title", "t"}}), "", {{"id", 5}}},
      {"delete_deploy_key", {{"id", 7}}, "DELETE", "/api/v1/repos/o/r/keys/7", kNoContent, "/api/v1/repos/o/r/keys/7",
       "", "{\n  \"deleted\": true,\n  \"id\": 7\n}"},
  });
}

TEST(RepoSettingsRequests, BranchProtections) {
  const json a_rule = {{"rule_name", "main"}, {"required_approvals", 2}};
  // The arguments can come in any order, because the expected body is always laid out by
  // `kProtectionMembers`. Values such as -1 for `required_approvals` and false for the switches
  // pass through unaltered, and members the caller didn't set are null.
  run({
      {"list_branch_protections", json::object(), "GET", "/api/v1/repos/o/r/branch_protections",
       fake_forge::json(200, json::array()), "/api/v1/repos/o/r/branch_protections", "", "[]"},
      {"get_branch_protection", {{"name", "release/*"}}, "GET", "/api/v1/repos/o/r/branch_protections/release%2F%2A",
       fake_forge::json(200, a_rule), "/api/v1/repos/o/r/branch_protections/release%2F%2A", "", "",
       {{"rule_name", "main"}}},
      // The rule name only ever goes into `rule_name`.
      {"create_branch_protection", {{"rule_name", "main"}}, "POST", "/api/v1/repos/o/r/branch_protections",
       fake_forge::json(201, a_rule), "/api/v1/repos/o/r/branch_protections",
       protection_body({{"rule_name", "main"}}, true), "", {{"required_approvals", 2}}},
      {"create_branch_protection",
       {{"rule_name", "v*"},
        {"enable_push", true},
        {"enable_status_check", false},
        {"status_check_contexts", {"ci/a", "ci/b"}},
        {"required_approvals", -1},
        {"block_on_outdated_branch", true},
        {"require_signed_commits", false}},
       "POST", "/api/v1/repos/o/r/branch_protections", fake_forge::json(201, a_rule),
       "/api/v1/repos/o/r/branch_protections",
       protection_body({{"block_on_outdated_branch", true},
                        {"enable_push", true},
                        {"enable_status_check", false},
                        {"require_signed_commits", false},
                        {"required_approvals", -1},
                        {"rule_name", "v*"},
                        {"status_check_contexts", {"ci/a", "ci/b"}}},
                       true),
       "", {{"rule_name", "main"}}},
      {"edit_branch_protection", {{"name", "release/*"}}, "PATCH",
       "/api/v1/repos/o/r/branch_protections/release%2F%2A", fake_forge::json(200, a_rule),
       "/api/v1/repos/o/r/branch_protections/release%2F%2A", protection_body({}, false), "", {{"rule_name", "main"}}},
      // An empty list clears the contexts; leaving it out (above) sends null.
      {"edit_branch_protection", {{"name", "main"}, {"status_check_contexts", json::array()}}, "PATCH",
       "/api/v1/repos/o/r/branch_protections/main", fake_forge::json(200, a_rule),
       "/api/v1/repos/o/r/branch_protections/main",
       protection_body({{"status_check_contexts", nlohmann::ordered_json::array()}}, false), "",
       {{"rule_name", "main"}}},
      {"delete_branch_protection", {{"name", "main"}}, "DELETE", "/api/v1/repos/o/r/branch_protections/main",
       kNoContent, "/api/v1/repos/o/r/branch_protections/main", "", "{\n  \"deleted\": true,\n  \"name\": \"main\"\n}"},
      {"delete_branch_protection", {{"name", "release/*"}}, "DELETE",
       "/api/v1/repos/o/r/branch_protections/release%2F%2A", kNoContent,
       "/api/v1/repos/o/r/branch_protections/release%2F%2A", "",
       "{\n  \"deleted\": true,\n  \"name\": \"release/*\"\n}"},
  });
}

// Adding and updating are the same PUT on the collaborator's path, and the answer is the same
// small object whatever permission was given.
TEST(RepoSettingsRequests, Collaborators) {
  // Leaving `permission` out and passing null both send `write`. Names are percent-encoded as
  // UTF-8: "a b" becomes `a%20b`, and "é", two bytes long, becomes `%C3%A9` but returns as "é" in
  // the answer.
  run({
      {"list_collaborators", json::object(), "GET", "/api/v1/repos/o/r/collaborators",
       fake_forge::json(200, json::array({{{"login", "al"}}})), "/api/v1/repos/o/r/collaborators", "", ""},
      {"get_collaborator_permission", {{"collaborator", "a b"}}, "GET",
       "/api/v1/repos/o/r/collaborators/a%20b/permission",
       fake_forge::json(200, {{"permission", "write"}, {"role_name", "write"}}),
       "/api/v1/repos/o/r/collaborators/a%20b/permission", "", "", {{"permission", "write"}}},
      {"add_collaborator", {{"collaborator", "al"}}, "PUT", "/api/v1/repos/o/r/collaborators/al", kNoContent,
       "/api/v1/repos/o/r/collaborators/al", R"({"permission":"write"})",
       "{\n  \"added\": true,\n  \"collaborator\": \"al\"\n}"},
      {"add_collaborator", {{"collaborator", "al"}, {"permission", nullptr}}, "PUT",
       "/api/v1/repos/o/r/collaborators/al", kNoContent, "/api/v1/repos/o/r/collaborators/al",
       R"({"permission":"write"})", "{\n  \"added\": true,\n  \"collaborator\": \"al\"\n}"},
      {"add_collaborator", {{"collaborator", "al"}, {"permission", "admin"}}, "PUT",
       "/api/v1/repos/o/r/collaborators/al", kNoContent, "/api/v1/repos/o/r/collaborators/al",
       R"({"permission":"admin"})", "{\n  \"added\": true,\n  \"collaborator\": \"al\"\n}"},
      {"add_collaborator", {{"collaborator", "é"}, {"permission", "read"}}, "PUT",
       "/api/v1/repos/o/r/collaborators/%C3%A9", kNoContent, "/api/v1/repos/o/r/collaborators/%C3%A9",
       R"({"permission":"read"})", "{\n  \"added\": true,\n  \"collaborator\": \"é\"\n}"},
      {"remove_collaborator", {{"collaborator", "al"}}, "DELETE", "/api/v1/repos/o/r/collaborators/al", kNoContent,
       "/api/v1/repos/o/r/collaborators/al", "", "{\n  \"collaborator\": \"al\",\n  \"removed\": true\n}"},
  });
}

TEST(RepoSettingsRequests, HookReadsTestsAndDeletes) {
  // Shared by the three `test_hook` rows: the answer confirms the id and doesn't mention the ref.
  const std::string tested = "{\n  \"id\": 7,\n  \"tested\": true\n}";
  // The ref goes into the query with form encoding, so "a b&c" becomes `a+b%26c`; a bare & would
  // start a second parameter. Without a ref there is no query at all. The POST has no body in
  // either case.
  run({
      {"list_hooks", json::object(), "GET", "/api/v1/repos/o/r/hooks", fake_forge::json(200, json::array()),
       "/api/v1/repos/o/r/hooks", "", "[]"},
      {"get_hook", {{"id", -1}}, "GET", "/api/v1/repos/o/r/hooks/-1", fake_forge::json(200, {{"id", 4}}),
       "/api/v1/repos/o/r/hooks/-1", "", "", {{"id", 4}, {"config", nullptr}}},
      {"test_hook", {{"id", 7}}, "POST", "/api/v1/repos/o/r/hooks/7/tests", kNoContent,
       "/api/v1/repos/o/r/hooks/7/tests", "", tested},
      {"test_hook", {{"id", 7}, {"ref", "main"}}, "POST", "/api/v1/repos/o/r/hooks/7/tests", kNoContent,
       "/api/v1/repos/o/r/hooks/7/tests?ref=main", "", tested},
      {"test_hook", {{"id", 7}, {"ref", "a b&c"}}, "POST", "/api/v1/repos/o/r/hooks/7/tests", kNoContent,
       "/api/v1/repos/o/r/hooks/7/tests?ref=a+b%26c", "", tested},
      {"delete_hook", {{"id", 7}}, "DELETE", "/api/v1/repos/o/r/hooks/7", kNoContent, "/api/v1/repos/o/r/hooks/7",
       "", "{\n  \"deleted\": true,\n  \"id\": 7\n}"},
  });
}

// Listing always sends both page and limit: an unset page becomes 1, while 3 and even 0 are passed
// on as given.
TEST(RepoSettingsRequests, Tags) {
  // An unset member is null but an empty one is "": the row with an empty `target` sends the empty
  // string and leaves its meaning to the forge.
  auto tag = [](nlohmann::ordered_json set) { return body_of({"message", "tag_name", "target"}, set); };
  const json a_tag = {{"name", "v1"}, {"id", "abc"}};
  // In "release/1.0" the slash is encoded and the dot is kept, giving `release%2F1.0`.
  run({
      {"list_tags", json::object(), "GET", "/api/v1/repos/o/r/tags", fake_forge::json(200, json::array({a_tag})),
       "/api/v1/repos/o/r/tags?page=1&limit=20", "", ""},
      {"list_tags", {{"page", 3u}}, "GET", "/api/v1/repos/o/r/tags", fake_forge::json(200, json::array()),
       "/api/v1/repos/o/r/tags?page=3&limit=20", "", "[]"},
      {"list_tags", {{"page", 0u}}, "GET", "/api/v1/repos/o/r/tags", fake_forge::json(200, json::array()),
       "/api/v1/repos/o/r/tags?page=0&limit=20", "", "[]"},
      {"get_tag", {{"name", "release/1.0"}}, "GET", "/api/v1/repos/o/r/tags/release%2F1.0",
       fake_forge::json(200, a_tag), "/api/v1/repos/o/r/tags/release%2F1.0", "", "", {{"name", "v1"}}},
      {"create_tag", {{"tag_name", "v1"}}, "POST", "/api/v1/repos/o/r/tags", fake_forge::json(201, a_tag),
       "/api/v1/repos/o/r/tags", tag({{"tag_name", "v1"}}), "", {{"name", "v1"}}},
      {"create_tag", {{"tag_name", "v1"}, {"target", ""}, {"message", "m"}}, "POST", "/api/v1/repos/o/r/tags",
       fake_forge::json(201, a_tag), "/api/v1/repos/o/r/tags",
       tag({{"message", "m"}, {"tag_name", "v1"}, {"target", ""}}), "", {{"name", "v1"}}},
      {"delete_tag", {{"name", "v1"}}, "DELETE", "/api/v1/repos/o/r/tags/v1", kNoContent,
       "/api/v1/repos/o/r/tags/v1", "", "{\n  \"deleted\": true,\n  \"name\": \"v1\"\n}"},
  });
}

// Only the three names, byte for byte; anything else is refused before a request.
TEST(RepoSettingsRequests, CollaboratorPermissionIsChecked) {
  // Wrong case, a space on either side, the empty string and a word outside the set. Nothing is
  // trimmed or lowered before the comparison.
  for (const char* bad : {"Write", "ADMIN", " read", "read ", "", "owner"}) {
    Harness h;
    // The value is quoted back untouched between backticks, so an empty permission ends the
    // message with an empty pair.
    EXPECT_EQ(error_text(h.call("add_collaborator", with_repo({{"collaborator", "c"}, {"permission", bad}}))),
              std::string("-32600 permission must be read|write|admin, got `") + bad + "`");
    EXPECT_TRUE(h.forge.requests().empty());
  }
}

// Each tool answers a failed request with the forge client's text alone.
TEST(RepoSettingsRequests, ForgeFailures) {
  // Hides the `Case` at namespace scope. It has no target or body, since these rows are about how
  // an answer turns into an error.
  struct Case {
    const char* tool;
    json args;
    std::string method, path;
    Answer reply;
    // The status picks the wording and the forge's `message` follows after a colon: 404 with
    // "label missing" gives "not found: label missing", and an empty object gives just "not
    // found". A 500 shows the status line but not its body. A 200 whose JSON has the wrong shape,
    // an object for a list, is an error as well.
    std::string error;
  } cases[] = {
      {"delete_repo_label", {{"id", 9}}, "DELETE", "/api/v1/repos/o/r/labels/9",
       fake_forge::json(404, {{"message", "label missing"}}), "-32603 not found: label missing"},
      {"create_repo_label", {{"name", "n"}, {"color", "zz"}}, "POST", "/api/v1/repos/o/r/labels",
       fake_forge::json(422, {{"message", "bad color"}}), "-32603 validation failed: bad color"},
      {"delete_deploy_key", {{"id", 9}}, "DELETE", "/api/v1/repos/o/r/keys/9",
       fake_forge::json(403, {{"message", "no"}}), "-32603 access denied: no"},
      {"edit_branch_protection", {{"name", "main"}}, "PATCH", "/api/v1/repos/o/r/branch_protections/main",
       fake_forge::json(423, {{"message", "archived"}}), "-32603 repo archived: archived"},
      {"add_collaborator", {{"collaborator", "c"}}, "PUT", "/api/v1/repos/o/r/collaborators/c",
       fake_forge::raw(500, "boom"), "-32603 unexpected status code 500 Internal Server Error"},
      {"list_hooks", json::object(), "GET", "/api/v1/repos/o/r/hooks", fake_forge::json(200, json::object()),
       "-32603 the response from rivozud was not properly structured"},
      {"test_hook", {{"id", 2}}, "POST", "/api/v1/repos/o/r/hooks/2/tests", fake_forge::json(404, json::object()),
       "-32603 not found"},
      {"delete_tag", {{"name", "v9"}}, "DELETE", "/api/v1/repos/o/r/tags/v9",
       fake_forge::json(404, {{"message", "tag does not exist"}}), "-32603 not found: tag does not exist"},
      // A record answered where the forge documents 201 is not taken as success.
      {"create_tag", {{"tag_name", "v1"}}, "POST", "/api/v1/repos/o/r/tags", fake_forge::json(200, json::object()),
       "-32603 unexpected status code 200 OK"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.server = make_server(h.forge, true, true);
    // The answer must be scripted before the call, which runs to its end on the next line.
    h.forge.script(c.method, c.path, {c.reply});
    EXPECT_EQ(error_text(h.call(c.tool, with_repo(c.args))), c.error) << c.tool;
    // Exactly one request means that a failure, even a 500, isn't retried.
    EXPECT_EQ(h.forge.requests().size(), 1u) << c.tool;
  }
}

// "." and ".." cannot travel as one path segment: the caller's value is refused.
TEST(RepoSettingsRequests, DotSegmentsAreRefused) {
  Harness h;
  // Percent-encoding can't help as it does for a slash: URL parsers treat `%2E%2E` as ".." too and
  // would drop the segment before it.
  auto r = h.call("get_tag", with_repo({{"name", ".."}}));
  // The same code as the tools' own argument checks, not the -32603 of a failed request.
  EXPECT_EQ(r.error().code, -32600);
  EXPECT_TRUE(h.forge.requests().empty());
}

}  // namespace
