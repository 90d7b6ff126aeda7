// Organisation membership: the counts (with the member count's public fallback), the
// membership tests and their one redirect, and concealment.
#include "org_tools/fixture.hpp"

namespace {

using namespace org_tools;

// Checks how organisation member and team counts, membership tests and concealment turn the
// forge's status codes and headers into answers. Most tests are tables: a case scripts the forge,
// calls one tool, and states both the result and the request lines expected. The request lines
// matter as much as the result, since they show whether a fallback or a redirect was taken.
// Alternative routes are scripted with answers that differ from the right one, so a wrong turn
// changes the outcome. The single user here is the list body behind the scripted totals.
const json kOneUser = json::array({{{"id", 1}, {"login", "al"}}});

// The body holds one user whatever the count, so a tool that counted entries instead of reading
// the header would answer 1. The count is text to let cases script malformed totals such as
// `many`.
Answer total(std::string count) { return fake_forge::json(200, kOneUser, {{"x-total-count", std::move(count)}}); }

// The members say 12 and the public list says 3, so the number in the answer tells which source
// was used. A refusal, a server error, an unreadable total or a body that is not a list all lead
// to the public count. A missing header does not: it counts as 0 and no second request follows.
TEST(OrgCounts, MemberCountFallsBackOnlyWhereTheForgeAnswered) {
  // Counting needs the header and not the entries, hence a page of one.
  const std::string members = "GET /api/v1/orgs/o/members?page=1&limit=1";
  const std::string pub = "GET /api/v1/orgs/o/public_members?page=1&limit=1";
  struct Case {
    std::string name;
    Answer members;
    Answer pub;
    // When both sources fail, the public one's error is reported. The last case has a public total
    // of 9223372036854775808, one above the largest signed 64-bit value, which must be an error
    // and not wrap round.
    std::string result;  // the answer text parsed, or the error
    std::vector<std::string> sent;
  } cases[] = {
      {"total of the members", total("12"), total("3"), R"({"member_count":12,"org":"o"})", {members}},
      {"no header counts 0", fake_forge::json(200, kOneUser), total("3"), R"({"member_count":0,"org":"o"})",
       {members}},
      {"explicit sign", total("+7"), total("3"), R"({"member_count":7,"org":"o"})", {members}},
      {"403 falls back", fake_forge::json(403, {{"message", "hidden"}}), total("3"),
       R"({"member_count":3,"org":"o"})", {members, pub}},
      {"404 falls back", fake_forge::json(404, json::object()), total("3"), R"({"member_count":3,"org":"o"})",
       {members, pub}},
      {"500 falls back", fake_forge::raw(500, "oops"), total("3"), R"({"member_count":3,"org":"o"})",
       {members, pub}},
      {"letters for a total fall back", total("many"), total("3"), R"({"member_count":3,"org":"o"})",
       {members, pub}},
      {"undecodable list falls back", fake_forge::json(200, {{"id", 1}}, {{"x-total-count", "4"}}), total("3"),
       R"({"member_count":3,"org":"o"})", {members, pub}},
      {"both fail: the public failure", fake_forge::json(403, json::object()),
       fake_forge::json(404, {{"message", "no org"}}), "-32603 not found: no org", {members, pub}},
      {"public total out of range", fake_forge::json(404, json::object()), total("9223372036854775808"),
       "-32603 the response from rivozud was not properly structured", {members, pub}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // Routes are scripted by path without the query, while the recorded request lines include it.
    h.forge.script("GET", "/api/v1/orgs/o/members", {c.members});
    h.forge.script("GET", "/api/v1/orgs/o/public_members", {c.pub});
    auto r = h.call("get_org_member_count", {{"org", "o"}});
    // Parsing and dumping again drops the answer's indentation, so it can be compared with a
    // compact literal.
    EXPECT_EQ(r ? json::parse(*r).dump() : error_text(r), c.result);
    EXPECT_EQ(lines(h.forge), c.sent);
  }
}

TEST(OrgCounts, MemberCountDoesNotFallBackWithoutAnAnswer) {
  Harness h;
  // The member listing gets no answer; a public count is there but may not stand in.
  h.forge.script("GET", "/api/v1/orgs/o/members", {fake_forge::hang_up()});
  h.forge.script("GET", "/api/v1/orgs/o/public_members", {total("3")});
  auto r = h.call("get_org_member_count", {{"org", "o"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, -32603);
  // The wording of a transport failure is left open; the code and a non-empty message are what
  // callers can count on.
  EXPECT_FALSE(r.error().message.empty());
  // The absence of a second line is the proof that no fallback was tried.
  EXPECT_EQ(lines(h.forge), std::vector<std::string>{"GET /api/v1/orgs/o/members?page=1&limit=1"});
}

// One team in the body against a total of 5 shows that the header is used here as well. A 404 or
// an unreadable total is reported as it is.
TEST(OrgCounts, TeamCountHasNoFallback) {
  struct Case {
    Answer teams;
    std::string result;
  } cases[] = {
      {fake_forge::json(200, json::array({{{"id", 1}}}), {{"x-total-count", "5"}}), R"({"org":"o","team_count":5})"},
      {fake_forge::json(200, json::array()), R"({"org":"o","team_count":0})"},
      {fake_forge::json(404, json::object()), "-32603 not found"},
      {fake_forge::json(200, json::array(), {{"x-total-count", "x1"}}),
       "-32603 the response from rivozud was not properly structured"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.forge.script("GET", "/api/v1/orgs/o/teams", {c.teams});
    // Scripted as a trap: a fallback would find an answer of 3 here and show up in both the result
    // and the request lines.
    h.forge.script("GET", "/api/v1/orgs/o/public_members", {total("3")});
    auto r = h.call("get_org_team_count", {{"org", "o"}});
    EXPECT_EQ(r ? json::parse(*r).dump() : error_text(r), c.result);
    EXPECT_EQ(lines(h.forge), std::vector<std::string>{"GET /api/v1/orgs/o/teams?page=1&limit=1"});
  }
}

// ---- membership tests ------------------------------------------------------------------

TEST(OrgMembership, MemberTestTable) {
  // The username is `a b`, so each path must carry it percent-encoded.
  const std::string first = "GET /api/v1/orgs/o/members/a%20b";
  const std::string pub = "GET /api/v1/orgs/o/public_members/a%20b";
  // 204 means member and 404 means not a member; both are answers, not errors. A 303 leads to one
  // more request if it stays on the forge's own scheme, host and port. Other statuses are errors,
  // 200 included, because it does not confirm membership.
  struct Case {
    std::string name;
    std::vector<Answer> first;  // answers to the member test
    std::string location;       // "{base}" stands for the forge's base URL without its '/'
    std::string result;
    std::vector<std::string> sent;
  } cases[] = {
      {"204 is a member", {fake_forge::raw(204, "")}, "", "true", {first}},
      {"404 is not", {fake_forge::json(404, {{"message", "not a member"}})}, "", "false", {first}},
      {"303 relative, then 204", {fake_forge::raw(303, "")}, "/api/v1/orgs/o/public_members/a%20b", "true",
       {first, pub}},
      {"303 absolute, then 404", {fake_forge::raw(303, "")}, "{base}/api/v1/orgs/o/public_members/x", "false",
       {first, "GET /api/v1/orgs/o/public_members/x"}},
      {"303 to another port is not followed", {fake_forge::raw(303, "")},
       "http://127.0.0.1:1/api/v1/orgs/o/public_members/a%20b",
       "-32603 status code 303: redirect away from the forge not followed", {first}},
      {"303 to another scheme is not followed", {fake_forge::raw(303, "")},
       "https://{host}/api/v1/orgs/o/public_members/a%20b",
       "-32603 status code 303: redirect away from the forge not followed", {first}},
      {"303 without a location", {fake_forge::raw(303, "")}, "",
       "-32603 status code 303: redirect without a location", {first}},
      {"401", {fake_forge::json(401, {{"message", "token expired"}})}, "",
       "-32603 unexpected status code 401 Unauthorized", {first}},
      {"403", {fake_forge::json(403, json::object())}, "", "-32603 unexpected status code 403 Forbidden", {first}},
      {"500", {fake_forge::raw(500, "")}, "", "-32603 unexpected status code 500 Internal Server Error", {first}},
      {"200 is not the member answer", {fake_forge::json(200, json::object())}, "",
       "-32603 unexpected status code 200 OK", {first}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    std::string base = h.forge.base_url();
    // The locations in the table begin their path with a slash, so keeping the base URL's own
    // would double it.
    base.pop_back();
    std::string location = c.location;
    // Both placeholders are six characters long, which is the length replaced. They are filled in
    // here because the port is known only once the fake forge is running. `{host}` keeps the
    // forge's own address under https, leaving the scheme as the one difference.
    if (auto at = location.find("{base}"); at != std::string::npos) location.replace(at, 6, base);
    if (auto at = location.find("{host}"); at != std::string::npos)
      location.replace(at, 6, "127.0.0.1:" + std::to_string(h.forge.port()));
    auto answers = c.first;
    // An empty location adds no header at all, which is what the case without a location needs.
    // The answers are copied first because the table entry is const.
    if (!location.empty()) answers[0].headers.push_back({"Location", location});
    h.forge.script("GET", "/api/v1/orgs/o/members/a%20b", answers);
    // The public twin answers a member when asked through a redirect.
    h.forge.script("GET", "/api/v1/orgs/o/public_members/a%20b", {fake_forge::raw(204, "")});
    // Answers 404 where `a%20b` answers 204, so a result of false shows that the location itself
    // was followed and not a path rebuilt from the username.
    h.forge.script("GET", "/api/v1/orgs/o/public_members/x", {fake_forge::raw(404, "")});
    auto r = h.call("is_org_member", {{"org", "o"}, {"username", "a b"}});
    if (c.result == "true" || c.result == "false") {
      ASSERT_TRUE(r.has_value()) << error_text(r);
      EXPECT_EQ(*r, "{\n  \"is_member\": " + c.result + ",\n  \"org\": \"o\",\n  \"username\": \"a b\"\n}");
    } else {
      EXPECT_EQ(error_text(r), c.result);
    }
    EXPECT_EQ(lines(h.forge), c.sent);
    // The token must go along on the redirected request too. A request sent to another port would
    // not be recorded here; for those cases the error text is the evidence.
    for (const auto& req : h.forge.requests()) EXPECT_EQ(req.header("authorization"), "token t0ken");
  }
}

// The two locations point at each other. The 303 from `u` is followed to `v`, and the 303 from `v`
// is then reported as an unexpected status, so a loop ends after two requests.
TEST(OrgMembership, OneRedirectOnly) {
  Harness h;
  h.forge.script("GET", "/api/v1/orgs/o/members/u",
                 {fake_forge::raw(303, "", {{"Location", "/api/v1/orgs/o/members/v"}})});
  h.forge.script("GET", "/api/v1/orgs/o/members/v",
                 {fake_forge::raw(303, "", {{"Location", "/api/v1/orgs/o/members/u"}})});
  EXPECT_EQ(error_text(h.call("is_org_member", {{"org", "o"}, {"username", "u"}})),
            "-32603 unexpected status code 303 See Other");
  EXPECT_EQ(h.forge.requests().size(), 2u);
}

TEST(OrgMembership, PublicMemberTestTable) {
  struct Case {
    Answer answer;
    std::string result;
  } cases[] = {
      {fake_forge::raw(204, ""), R"({"is_public_member":true,"org":"o","username":"u"})"},
      {fake_forge::json(404, json::object()), R"({"is_public_member":false,"org":"o","username":"u"})"},
      {fake_forge::json(401, json::object()), "-32603 unexpected status code 401 Unauthorized"},
      {fake_forge::raw(500, ""), "-32603 unexpected status code 500 Internal Server Error"},
      // Undocumented here: not followed.
      {fake_forge::raw(303, "", {{"Location", "/api/v1/orgs/o/members/u"}}),
       "-32603 unexpected status code 303 See Other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    Harness h;
    h.forge.script("GET", "/api/v1/orgs/o/public_members/u", {c.answer});
    // Following the 303 would reach this 204 and yield true, so the expected error shows that the
    // redirect was left alone.
    h.forge.script("GET", "/api/v1/orgs/o/members/u", {fake_forge::raw(204, "")});
    auto r = h.call("is_org_public_member", {{"org", "o"}, {"username", "u"}});
    EXPECT_EQ(r ? json::parse(*r).dump() : error_text(r), c.result);
    EXPECT_EQ(lines(h.forge), std::vector<std::string>{"GET /api/v1/orgs/o/public_members/u"});
  }
}

// With no answer there is no status to read, so neither test may report false: that would claim
// the user is not a member.
TEST(OrgMembership, UnreachableForgeIsAnError) {
  for (const char* tool : {"is_org_member", "is_org_public_member"}) {
    Harness h;
    h.forge.stop();
    auto r = h.call(tool, {{"org", "o"}, {"username", "u"}});
    ASSERT_FALSE(r.has_value()) << tool;
    EXPECT_EQ(r.error().code, -32603);
    // The harness's token must not leak into the error text.
    EXPECT_EQ(r.error().message.find("t0ken"), std::string::npos);
  }
}

// Percent-encoding cannot protect a `..` segment, since URL parsers treat its encoded form as a
// dot segment as well. It is refused before anything is sent.
TEST(OrgMembership, DotSegmentsAreRefused) {
  Harness h;
  EXPECT_EQ(error_text(h.call("is_org_member", {{"org", "o"}, {"username", ".."}})),
            "-32600 path segment `..` is not allowed");
  EXPECT_TRUE(h.forge.requests().empty());
}

// A 404 is an error here, unlike in the membership tests, where it means false. The answer claims
// `concealed` solely on a 204.
TEST(OrgConceal, AnswersOnlyOnConfirmation) {
  struct Case {
    Answer answer;
    std::string result;
  } cases[] = {
      {fake_forge::raw(204, ""), R"({"concealed":true,"org":"o","username":"u"})"},
      {fake_forge::json(404, json::object()), "-32603 not found"},
      {fake_forge::json(403, {{"message", "not yours"}}), "-32603 access denied: not yours"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.forge.script("DELETE", "/api/v1/orgs/o/public_members/u", {c.answer});
    auto r = h.call("conceal_org_member", {{"org", "o"}, {"username", "u"}});
    EXPECT_EQ(r ? json::parse(*r).dump() : error_text(r), c.result);
    EXPECT_EQ(sent(h.forge), (std::vector<Sent>{{"DELETE /api/v1/orgs/o/public_members/u", json()}}));
  }
}

}  // namespace
