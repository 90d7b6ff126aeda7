// Organisation labels: every page of the listing, full option bodies, deletion.
#include "org_tools/fixture.hpp"

namespace {

using namespace org_tools;

// Runs the organisation label tools against a scripted fake forge and checks two things: what the
// tool answered and which requests the forge received. A test scripts answers for a method and
// path, makes the call through a Harness, then compares. The listing test relies on consecutive
// ids built here, so a lost or repeated label shows up as a mismatch between the last id and the
// length. The write tests compare request bodies as text and hold failures to their exact wording.
json labels(int from, int count) {
  json out = json::array();
  for (int i = from; i < from + count; ++i) out.push_back({{"id", i}, {"name", "l" + std::to_string(i)}});
  return out;
}

// The total header decides whether another page is asked for. With 45 in the header and 30 labels
// received, page 2 is requested; its 15 labels reach 45 and the listing stops. An empty page also
// stops it, even at 2 of 9.
TEST(OrgLabels, ListingFollowsEveryPage) {
  const std::string first = "GET /api/v1/orgs/o/labels";
  struct Case {
    std::string name;
    std::vector<Answer> pages;
    std::string result;  // ids joined, or the error
    // Expected request lines in order. The first request carries no page query; the follow-up adds
    // `?page=2`.
    std::vector<std::string> sent;
  } cases[] = {
      {"no labels: one request", {fake_forge::json(200, json::array(), {{"x-total-count", "0"}})}, "", {first}},
      {"45 labels in pages of 30",
       {fake_forge::json(200, labels(1, 30), {{"x-total-count", "45"}}),
        fake_forge::json(200, labels(31, 15), {{"x-total-count", "45"}})},
       "1..45",
       {first, first + "?page=2"}},
      {"an empty page ends it",
       {fake_forge::json(200, labels(1, 2), {{"x-total-count", "9"}}),
        fake_forge::json(200, json::array(), {{"x-total-count", "9"}})},
       "1..2",
       {first, first + "?page=2"}},
      {"a missing total fails even a complete first page", {fake_forge::json(200, labels(1, 2))},
       "-32603 the response from rivozud was not properly structured", {first}},
      {"a later failing page drops what was collected",
       {fake_forge::json(200, labels(1, 2), {{"x-total-count", "4"}}), fake_forge::json(404, json::object())},
       "-32603 not found", {first, first + "?page=2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.forge.script("GET", "/api/v1/orgs/o/labels", c.pages);
    auto r = h.call("list_org_labels", {{"org", "o"}});
    // Errors start with a negative code, so a leading minus tells them apart from an id range.
    if (c.result.starts_with("-")) {
      EXPECT_EQ(error_text(r), c.result);
    } else {
      ASSERT_TRUE(r.has_value()) << error_text(r);
      auto got = json::parse(*r);
      std::string ids = got.empty() ? "" : std::to_string(got.front()["id"].get<int>()) + ".." +
                                               std::to_string(got.back()["id"].get<int>());
      EXPECT_EQ(ids, c.result);
      // Ids start at 1, so the last id must equal the length. The `1..45` text alone would still
      // match if labels in the middle were missing.
      if (!got.empty()) EXPECT_EQ(got.size(), std::size_t(got.back()["id"].get<int>()));
      // Compared as raw text, because a parsed null would count as empty too.
      if (got.empty()) EXPECT_EQ(*r, "[]");
    }
    EXPECT_EQ(lines(h.forge), c.sent);
  }
}

// Unset options travel as null instead of being left out. A leading `#` is taken off the colour on
// creation (`#00aabb` is sent as `00aabb`), while `red` and the id -1 pass through unchecked.
TEST(OrgLabels, BodiesCarryAllFiveKeys) {
  const json label = {{"id", 7}, {"name", "bug"}, {"color", "00aabb"}};
  struct Case {
    const char* tool;
    json args;
    std::string line;
    std::string body;
  } cases[] = {
      {"create_org_label", {{"org", "o"}, {"name", "bug"}, {"color", "#00aabb"}}, "POST /api/v1/orgs/o/labels",
       R"({"color":"#00aabb","description":null,"exclusive":null,"is_archived":null,"name":"bug"})"},
      {"create_org_label",
       {{"org", "o"}, {"name", ""}, {"color", "00aabb"}, {"description", "d"}, {"exclusive", true}},
       "POST /api/v1/orgs/o/labels",
       R"({"color":"00aabb","description":"d","exclusive":true,"is_archived":null,"name":""})"},
      {"edit_org_label", {{"org", "o"}, {"id", 7}}, "PATCH /api/v1/orgs/o/labels/7",
       R"({"color":null,"description":null,"exclusive":null,"is_archived":null,"name":null})"},
      {"edit_org_label", {{"org", "o"}, {"id", -1}, {"exclusive", false}, {"color", "red"}},
       "PATCH /api/v1/orgs/o/labels/-1",
       R"({"color":"red","description":null,"exclusive":false,"is_archived":null,"name":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line + " " + c.args.dump());
    Harness h;
    h.forge.script("POST", "/api/v1/orgs/o/labels", {fake_forge::json(201, label)});
    h.forge.script("PATCH", "/api/v1/orgs/o/labels/7", {fake_forge::json(200, label)});
    h.forge.script("PATCH", "/api/v1/orgs/o/labels/-1", {fake_forge::json(200, label)});
    auto got = h.ok(c.tool, c.args);
    EXPECT_EQ(got["name"], "bug");
    // The scripted label has no url, so the answer must show the field as null.
    EXPECT_TRUE(got["url"].is_null());
    expect_only_request(h.forge, c.line, c.body);
  }
}

TEST(OrgLabels, WriteFailures) {
  Harness h;
  h.server = make_server(h.forge, true, true);
  h.forge.script("POST", "/api/v1/orgs/o/labels", {fake_forge::json(422, {{"message", "bad color"}})});
  // A success status is not enough: the edit has to decode a label from the body, and there is
  // none here.
  h.forge.script("PATCH", "/api/v1/orgs/o/labels/7", {fake_forge::raw(200, "")});
  h.forge.script("DELETE", "/api/v1/orgs/o/labels/7", {fake_forge::json(404, {{"message", "no label"}})});
  EXPECT_EQ(error_text(h.call("create_org_label", {{"org", "o"}, {"name", "n"}, {"color", "zz"}})),
            "-32603 validation failed: bad color");
  EXPECT_EQ(error_text(h.call("edit_org_label", {{"org", "o"}, {"id", 7}})),
            "-32603 the response from rivozud was not properly structured");
  EXPECT_EQ(error_text(h.call("delete_org_label", {{"org", "o"}, {"id", 7}})), "-32603 not found: no label");
}

// A 204 brings no body, so the answer is made from the arguments: the path holds `my%20org`, the
// answer the plain `my org`.
TEST(OrgLabels, DeleteAnswersTheArguments) {
  Harness h;
  h.server = make_server(h.forge, false, true);
  h.forge.script("DELETE", "/api/v1/orgs/my%20org/labels/-1", {fake_forge::raw(204, "")});
  auto r = h.call("delete_org_label", {{"org", "my org"}, {"id", -1}});
  ASSERT_TRUE(r.has_value()) << error_text(r);
  EXPECT_EQ(*r, "{\n  \"deleted\": true,\n  \"id\": -1,\n  \"org\": \"my org\"\n}");
  EXPECT_EQ(sent(h.forge), (std::vector<Sent>{{"DELETE /api/v1/orgs/my%20org/labels/-1", json()}}));
}

}  // namespace
