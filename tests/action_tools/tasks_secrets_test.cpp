// Action tasks, repository secrets and workflow dispatch.
#include "common/tool_harness.hpp"

namespace {

using namespace tool_test;

// Checks the task listing, the secret tools and the workflow dispatch by scripting a fake forge,
// calling a tool and comparing both the answer and the recorded request. The task listing asks for
// a single page chosen by the caller, while the secret listing goes on until it has the announced
// total. For the writes, the tests look at the body sent as well, since the answer shows only part
// of it or none.
TEST(ListActionTasks, AsksOnePageOfTwenty) {
  // A null `page` stands for an argument left out, which asks for page 1. Zero is passed on as
  // `page=0` and not raised to 1.
  struct Case {
    json page;
    std::string target;
  } cases[] = {
      {nullptr, "/api/v1/repos/o/r/actions/tasks?page=1&limit=20"},
      {3, "/api/v1/repos/o/r/actions/tasks?page=3&limit=20"},
      {0, "/api/v1/repos/o/r/actions/tasks?page=0&limit=20"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.forge.script("GET", "/api/v1/repos/o/r/actions/tasks",
                   {fake_forge::json(200, {{"workflow_runs", json::array({{{"id", 5}, {"status", "success"}}})},
                                           {"total_count", 1}})});
    json args{{"owner", "o"}, {"repo", "r"}};
    if (!c.page.is_null()) args["page"] = c.page;
    auto text = h.call("list_action_tasks", args);
    ASSERT_TRUE(text.has_value()) << error_text(text);
    // total_count first; a task's missing fields are null.
    EXPECT_EQ(text->substr(0, 39), "{\n  \"total_count\": 1,\n  \"workflow_runs\"");
    EXPECT_EQ(json::parse(*text)["workflow_runs"][0]["head_sha"], nullptr);
    EXPECT_EQ(lines(h.forge), std::vector<std::string>{"GET " + c.target});
  }
}

TEST(RepoSecrets, ListingCollectsNamesOverEveryPage) {
  Harness h;
  const fake_forge::Headers total{{"x-total-count", "31"}};
  json first = json::array();
  // S0 to S29 fill the first page; with a total of 31 one more record is due, so `LAST` comes from
  // page 2 and lands at index 30.
  for (int i = 0; i < 30; ++i) first.push_back({{"name", "S" + std::to_string(i)}, {"created_at", "2026-01-01T00:00:00Z"}});
  h.forge.script("GET", "/api/v1/repos/o/r/actions/secrets", {fake_forge::json(200, first, total)});
  h.forge.script("GET", "/api/v1/repos/o/r/actions/secrets?page=2",
                 {fake_forge::json(200, json::array({{{"name", "LAST"}}}), total)});
  auto got = h.ok("list_repo_secrets", {{"owner", "o"}, {"repo", "r"}});
  ASSERT_EQ(got.size(), 31u);
  EXPECT_EQ(got[30], (json{{"created_at", nullptr}, {"name", "LAST"}}));

  Harness empty;
  empty.forge.script("GET", "/api/v1/repos/o/r/actions/secrets",
                     {fake_forge::json(200, json::array(), {{"x-total-count", "0"}})});
  EXPECT_EQ(empty.call("list_repo_secrets", {{"owner", "o"}, {"repo", "r"}}).value_or("<error>"), "[]");
  // A total of zero ends the listing after the first request.
  EXPECT_EQ(empty.forge.requests().size(), 1u);
}

TEST(RepoSecrets, TheValueGoesToTheForgeAndNowhereElse) {
  // The quotes inside the value show that it survives JSON escaping on its way into the request
  // body.
  const std::string value = "s3cr3t-value-\"quoted\"";
  for (int status : {201, 204}) {
    Harness h;
    h.forge.script("PUT", "/api/v1/repos/o/r/actions/secrets/DEPLOY%2FKEY", {fake_forge::raw(status, "")});
    auto r = h.call("create_repo_secret", {{"owner", "o"}, {"repo", "r"}, {"name", "DEPLOY/KEY"}, {"data", value}});
    // The answer is compared whole, so a value slipping into it would fail here; only the name is
    // repeated, with its slash unencoded.
    EXPECT_EQ(r.value_or("<error>"), "{\n  \"created\": true,\n  \"name\": \"DEPLOY/KEY\"\n}") << status;
    EXPECT_EQ(sent(h.forge), (std::vector<Sent>{{"PUT /api/v1/repos/o/r/actions/secrets/DEPLOY%2FKEY",
                                                 {{"data", value}}}}));
  }
  // A failed write names the forge's error, never the value.
  Harness failing;
  failing.forge.script("PUT", "/api/v1/repos/o/r/actions/secrets/K", {fake_forge::json(400, {{"message", "bad name"}})});
  auto r = failing.call("create_repo_secret", {{"owner", "o"}, {"repo", "r"}, {"name", "K"}, {"data", value}});
  EXPECT_EQ(error_text(r), "-32603 api error: bad name");

  Harness closed(false, false);
  // With both tiers closed the call is refused as -32600 and the forge sees no request.
  EXPECT_EQ(closed.call("create_repo_secret", {{"owner", "o"}, {"repo", "r"}, {"name", "K"}, {"data", value}})
                .error()
                .code,
            -32600);
  EXPECT_TRUE(closed.forge.requests().empty());
}

TEST(RepoSecrets, Deletion) {
  // Deleting a secret works with edit closed, as long as delete is open.
  Harness h(false, true);
  h.forge.script("DELETE", "/api/v1/repos/o/r/actions/secrets/K", {fake_forge::raw(204, "")});
  h.forge.script("DELETE", "/api/v1/repos/o/r/actions/secrets/NONE", {fake_forge::json(404, {{"message", "gone"}})});
  EXPECT_EQ(h.call("delete_repo_secret", {{"owner", "o"}, {"repo", "r"}, {"name", "K"}}).value_or("<error>"),
            "{\n  \"deleted\": true,\n  \"name\": \"K\"\n}");
  EXPECT_EQ(error_text(h.call("delete_repo_secret", {{"owner", "o"}, {"repo", "r"}, {"name", "NONE"}})),
            "-32603 not found: gone");
}

TEST(DispatchWorkflow, BodyInKeyOrderAndBothSuccessAnswers) {
  const std::string path = "/api/v1/repos/o/r/actions/workflows/ci%2Fbuild.yml/dispatches";
  // Optional arguments left out are sent as null, not dropped. Keys are sorted in both directions:
  // inputs given as b, a go out as a, b, and the run's `run_number`, `jobs`, `id` come back as id,
  // jobs, run_number. A 204 has no run to show, so its answer is `null`.
  struct Case {
    json extra;
    Answer answer;
    std::string body;  // byte for byte
    std::string text;
  } cases[] = {
      {json::object(), fake_forge::raw(204, ""), R"({"inputs":null,"ref":"main","return_run_info":null})", "null"},
      {{{"inputs", {{"b", "2"}, {"a", "1"}}}, {"return_run_info", true}},
       fake_forge::json(201, {{"run_number", 4}, {"jobs", {"build"}}, {"id", 9}}),
       R"({"inputs":{"a":"1","b":"2"},"ref":"main","return_run_info":true})",
       "{\n  \"id\": 9,\n  \"jobs\": [\n    \"build\"\n  ],\n  \"run_number\": 4\n}"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.forge.script("POST", path, {c.answer});
    json args{{"owner", "o"}, {"repo", "r"}, {"workflow", "ci/build.yml"}, {"ref", "main"}};
    args.update(c.extra);
    EXPECT_EQ(h.call("dispatch_workflow", args).value_or("<error>"), c.text);
    // This must stop the test when nothing was sent, because the next lines index the first
    // request.
    ASSERT_EQ(h.forge.requests().size(), 1u);
    EXPECT_EQ(h.forge.requests()[0].target, path);
    EXPECT_EQ(h.forge.requests()[0].body, c.body);
  }
}

}  // namespace
