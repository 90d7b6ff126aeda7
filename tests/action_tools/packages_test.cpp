// Package tools: the type filter and its refusal, paging, encoded path values, deletion.
#include "common/tool_harness.hpp"

namespace {

using namespace tool_test;

// Runs the package tools against a fake forge that answers from a script and records what it
// receives, so a test can check the caller's text as well as the requests behind it. Replies are
// scripted by method and path before the tool is called, and `lines` gives the requests in order.
// `packages` makes the records served to the listing tests, numbered from `from` to `to`
// inclusive, with an `extra` field the tool has to drop.
json packages(int from, int to) {
  json out = json::array();
  for (int i = from; i <= to; ++i) out.push_back({{"id", i}, {"name", "p" + std::to_string(i)}, {"extra", 1}});
  return out;
}

// The type goes out in lower case and a space in `q` as `+`. Null counts as not given, while an
// empty `q` is still sent as `q=`.
TEST(ListPackages, TypeAndQueryBecomeTheQuery) {
  struct Case {
    json args;
    std::string target;
  } cases[] = {
      {json::object(), "/api/v1/packages/o"},
      {{{"type", "Npm"}}, "/api/v1/packages/o?type=npm"},
      {{{"type", "NPM"}, {"q", "left pad"}}, "/api/v1/packages/o?type=npm&q=left+pad"},
      {{{"q", ""}}, "/api/v1/packages/o?q="},
      {{{"type", nullptr}, {"q", nullptr}}, "/api/v1/packages/o"},
  };
  for (const auto& c : cases) {
    Harness h;
    // A script without a query string also serves targets that have one. The zero total is needed:
    // a listing without `x-total-count` is an error.
    h.forge.script("GET", "/api/v1/packages/o", {fake_forge::json(200, json::array(), {{"x-total-count", "0"}})});
    json args = c.args;
    args["owner"] = "o";
    EXPECT_EQ(h.call("list_packages", args).value_or("<error>"), "[]") << c.args;
    EXPECT_EQ(lines(h.forge), std::vector<std::string>{"GET " + c.target}) << c.args;
  }
}

TEST(ListPackages, UnknownTypeIsRefusedBeforeAnyCredentialOrRequest) {
  fake_forge::FakeForge forge;
  // No token and no home: reading credentials would fail, so a refusal proves it came first.
  auto host = support::Url::parse(forge.base_url());
  server::RivozudServer s(*host, std::nullopt, {});
  // Matching ignores case but does not trim, so `npm ` is refused although `NPM` is accepted. An
  // empty type is refused as well, and the non-ASCII one must come back in the message unchanged.
  for (std::string type : {"npm ", "gem", "", "np\xC3\xA9"}) {
    auto r = s.tool_table().call(s, "list_packages", {{"owner", "o"}, {"type", type}});
    EXPECT_EQ(error_text(r),
              "-32600 unknown package type `" + type +
                  "`; expected one of alpine|cargo|chef|composer|conan|conda|container|cran|debian|generic|go|helm|"
                  "maven|npm|nuget|pub|pypi|rpm|rubygems|swift|vagrant");
  }
  EXPECT_TRUE(forge.requests().empty());
}

TEST(ListPackages, CollectsEveryPage) {
  Harness h;
  const fake_forge::Headers total{{"x-total-count", "120"}};
  // A total of 120 takes pages of 50, 50 and 20. The first request carries no page number; the
  // numbering shows from `page=2` on.
  h.forge.script("GET", "/api/v1/packages/o?type=cargo", {fake_forge::json(200, packages(1, 50), total)});
  h.forge.script("GET", "/api/v1/packages/o?type=cargo&page=2", {fake_forge::json(200, packages(51, 100), total)});
  h.forge.script("GET", "/api/v1/packages/o?type=cargo&page=3", {fake_forge::json(200, packages(101, 120), total)});
  auto text = h.call("list_packages", {{"owner", "o"}, {"type", "cargo"}});
  ASSERT_TRUE(text.has_value());
  // ordered_json keeps the keys as they stand in the text; a type that sorts them would hide a
  // wrong field order.
  auto got = nlohmann::ordered_json::parse(*text);
  ASSERT_EQ(got.size(), 120u);
  for (int i = 0; i < 120; ++i) EXPECT_EQ(got[i]["id"], i + 1);
  // A Package in its own field order; unknown fields dropped, absent ones null.
  std::vector<std::string> keys;
  for (const auto& [k, v] : got[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "creator", "html_url", "id", "name", "owner", "repository",
                                            "type", "version"}));
  EXPECT_EQ(lines(h.forge).at(2), "GET /api/v1/packages/o?type=cargo&page=3");
}

TEST(ListPackages, AMissingTotalFailsTheListing) {
  Harness h;
  // Two records but no total: the tool cannot tell whether more pages follow, so it answers with
  // an error and not with a list that may be partial.
  h.forge.script("GET", "/api/v1/packages/o", {fake_forge::json(200, packages(1, 2))});
  EXPECT_EQ(error_text(h.call("list_packages", {{"owner", "o"}})),
            "-32603 the response from rivozud was not properly structured");
}

TEST(PackageVersionTools, PathValuesTravelUnchangedAsOneSegmentEach) {
  const json args{{"owner", "o"}, {"type", "Npm"}, {"name", "@scope/pkg"}, {"version", "1.0.0+b"}};
  // `@`, `/` and `+` become %40, %2F and %2B; a bare slash would split the name into two segments.
  // The type keeps its capital here, unlike in the listing's query.
  const std::string path = "/api/v1/packages/o/Npm/%40scope%2Fpkg/1.0.0%2Bb";
  // Edit is closed and delete open: a deletion needs only its own tier.
  Harness h(false, true);
  h.forge.script("GET", path, {fake_forge::json(200, {{"id", 7}, {"type", "npm"}})});
  h.forge.script("GET", path + "/files",
                 {fake_forge::json(200, json::array({{{"name", "a.tgz"}, {"Size", 12}, {"id", 1}}}))});
  h.forge.script("DELETE", path, {fake_forge::raw(204, "")});

  EXPECT_EQ(h.ok("get_package", args)["id"], 7);
  auto files = h.call("list_package_files", args);
  ASSERT_TRUE(files.has_value());
  // PackageFile fields in the forge's order: "Size" before "id".
  EXPECT_EQ(*files,
            "[\n  {\n    \"Size\": 12,\n    \"id\": 1,\n    \"md5\": null,\n    \"name\": \"a.tgz\",\n    \"sha1\": null,\n"
            "    \"sha256\": null,\n    \"sha512\": null\n  }\n]");
  EXPECT_EQ(h.call("delete_package", args).value_or("<error>"),
            "{\n  \"deleted\": true,\n  \"name\": \"@scope/pkg\",\n  \"type\": \"Npm\",\n  \"version\": \"1.0.0+b\"\n}");
  EXPECT_EQ(lines(h.forge), (std::vector<std::string>{"GET " + path, "GET " + path + "/files", "DELETE " + path}));
}

TEST(DeletePackage, ClosedTierAndForgeFailures) {
  const json args{{"owner", "o"}, {"type", "npm"}, {"name", "p"}, {"version", "1"}};
  Harness closed;  // EDIT open, DELETE closed
  EXPECT_EQ(error_text(closed.call("delete_package", args)),
            "-32600 this tool performs a destructive operation; restart serve with --allow-delete (or "
            "--allow-global-write, or set MCP_ALLOW_DELETE=1)");
  EXPECT_TRUE(closed.forge.requests().empty());

  Harness h(false, true);
  h.forge.script("DELETE", "/api/v1/packages/o/npm/p/1", {fake_forge::json(404, {{"message", "package not found"}})});
  EXPECT_EQ(error_text(h.call("delete_package", args)), "-32603 not found: package not found");
}

}  // namespace
