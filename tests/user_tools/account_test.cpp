// E-mail addresses and account settings of the authenticated user.
#include "user_tools/fixture.hpp"

namespace {

using namespace user_tools;

// The list goes out as given, with its duplicate and even when empty. The answer is made from the
// forge's records instead: three addresses sent, one record back, with its missing members filled
// in as null and the unknown one dropped.
TEST(Emails, AddSendsTheListAndAnswersTheForgesRecords) {
  Harness h;
  h.forge.script("POST", "/api/v1/user/emails",
                 {fake_forge::json(201, {{{"email", "a@x"}, {"verified", false}, {"extra", 1}}}),
                  fake_forge::json(201, json::array())});
  auto got = h.ok("add_email", {{"emails", {"a@x", "b@y", "a@x"}}});
  EXPECT_EQ(got, json::parse(R"([{"email":"a@x","primary":null,"user_id":null,"username":null,"verified":false}])"));
  // Compared as raw text, so an empty answer from the forge must come out as an empty list and not
  // as null.
  EXPECT_EQ(h.call("add_email", {{"emails", json::array()}}).value_or("<error>"), "[]");
  EXPECT_EQ(sent(h.forge), (std::vector<Sent>{{"POST /api/v1/user/emails", {{"emails", {"a@x", "b@y", "a@x"}}}},
                                              {"POST /api/v1/user/emails", {{"emails", json::array()}}}}));
}

TEST(Emails, DeleteEchoesTheListAsGiven) {
  // The forge answers 204 with no body, so the tool's answer can only be built from its own
  // arguments; the duplicate address therefore comes back twice.
  struct Case {
    json emails;
    std::string answer;
  } cases[] = {
      {{"a@x", "a@x"}, "{\n  \"deleted\": true,\n  \"emails\": [\n    \"a@x\",\n    \"a@x\"\n  ]\n}"},
      {json::array(), "{\n  \"deleted\": true,\n  \"emails\": []\n}"},
  };
  for (const auto& c : cases) {
    fake_forge::FakeForge forge;
    // Only the delete tier is open, which shows that delete_email does not need the edit tier.
    auto s = make_server(forge, /*allow_edit=*/false, /*allow_delete=*/true);
    forge.script("DELETE", "/api/v1/user/emails", {fake_forge::raw(204, "")});
    EXPECT_EQ(call(s, "delete_email", {{"emails", c.emails}}).value_or("<error>"), c.answer);
    ASSERT_EQ(forge.requests().size(), 1u);
    // The extra parentheses keep the macro from taking the comma inside the braces as a separator
    // between its arguments.
    EXPECT_EQ(forge.requests()[0].body, (json{{"emails", c.emails}}.dump()));
  }
}

// The status picks the words before the forge's message, 422 giving "validation failed" and 404
// "not found", while the code stays -32603 for both.
TEST(Emails, ForgeRefusals) {
  fake_forge::FakeForge forge;
  auto s = make_server(forge, true, true);
  forge.script("POST", "/api/v1/user/emails", {fake_forge::json(422, {{"message", "email already in use"}})});
  forge.script("DELETE", "/api/v1/user/emails", {fake_forge::json(404, {{"message", "email not found"}})});
  EXPECT_EQ(error_text(call(s, "add_email", {{"emails", {"a@x"}}})), "-32603 validation failed: email already in use");
  EXPECT_EQ(error_text(call(s, "delete_email", {{"emails", {"a@x"}}})), "-32603 not found: email not found");
}

TEST(Settings, EveryMemberGoesOutNullWhenUnset) {
  const std::string all_null =
      R"({"description":null,"diff_view_style":null,"enable_repo_unit_hints":null,"full_name":null,)"
      R"("hide_activity":null,"hide_email":null,"hide_pronouns":null,"language":null,"location":null,)"
      R"("pronouns":null,"theme":null,"website":null})";
  // Leaving a setting out and passing null send the same body. False is a value and not an
  // absence, so it goes out as false, and the spaces around " Al " are kept.
  struct Case {
    json args;
    std::string body;
  } cases[] = {
      {json::object(), all_null},
      // Names match exactly: FULL_NAME is not full_name.
      {{{"FULL_NAME", "X"}, {"website", nullptr}}, all_null},
      {{{"hide_email", false}},
       R"({"description":null,"diff_view_style":null,"enable_repo_unit_hints":null,"full_name":null,)"
       R"("hide_activity":null,"hide_email":false,"hide_pronouns":null,"language":null,"location":null,)"
       R"("pronouns":null,"theme":null,"website":null})"},
      {{{"full_name", " Al "}, {"description", "d"}, {"website", "w"}, {"location", "l"}, {"language", "xx"},
        {"theme", "t"}, {"diff_view_style", "split"}, {"hide_email", true}, {"hide_activity", false},
        {"hide_pronouns", true}, {"pronouns", "p"}, {"enable_repo_unit_hints", false}},
       R"({"description":"d","diff_view_style":"split","enable_repo_unit_hints":false,"full_name":" Al ",)"
       R"("hide_activity":false,"hide_email":true,"hide_pronouns":true,"language":"xx","location":"l",)"
       R"("pronouns":"p","theme":"t","website":"w"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    Harness h;
    // The forge returns two known members and one unknown. The answer still has twelve, the ten
    // missing ones being added and the extra one dropped.
    h.forge.script("PATCH", "/api/v1/user/settings",
                   {fake_forge::json(200, {{"theme", "dark"}, {"full_name", "Al"}, {"extra", 1}})});
    auto r = h.call("update_user_settings", c.args);
    ASSERT_TRUE(r.has_value()) << error_text(r);
    // Parsing serves the checks by name; the order is checked on the raw text, where the first key
    // starts at offset 4, after the brace, the newline and two spaces of indent.
    auto got = json::parse(*r);
    EXPECT_EQ(got.size(), 12u);
    EXPECT_EQ(got["theme"], "dark");
    // The forge's record order: description first, website last.
    EXPECT_EQ(r->find("\"description\""), 4u);
    auto reqs = h.forge.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "PATCH /api/v1/user/settings");
    // An exact text comparison, so a member left out of the body would fail just as a wrong value
    // would.
    EXPECT_EQ(reqs[0].body, c.body);
  }
}

// A call with no settings is not turned away beforehand: the refusal comes from the forge, whose
// 403 is worded as "access denied".
TEST(Settings, ForgeRefusal) {
  Harness h;
  h.forge.script("PATCH", "/api/v1/user/settings", {fake_forge::json(403, {{"message", "forbidden"}})});
  EXPECT_EQ(error_text(h.call("update_user_settings", json::object())), "-32603 access denied: forbidden");
}

}  // namespace
