// Forge records decoded from the generated definitions.
#include <gtest/gtest.h>

#include "rivozud-api/client.hpp"
#include "rivozud-api/tables.hpp"

namespace {

using nlohmann::json;

TEST(ForgeRecords, OwnOrderUnknownDroppedAbsentNull) {
  // Fields arrive in any order, with extras; the record renders its own fields only.
  auto in = json::parse(R"({"url": "u", "zzz": 1, "name": "bug", "id": 7, "color": "ff0000"})");
  auto r = rivozud::decode_record("Label", in);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(),
            R"({"color":"ff0000","description":null,"exclusive":null,"id":7,"is_archived":null,"name":"bug","url":"u"})");
}

TEST(ForgeRecords, NestedRecordsListsMapsAndTimes) {
  auto in = json::parse(R"({
    "id": 1, "active": true, "type": "gitea", "created_at": "2024-05-01T10:00:00+02:00",
    "config": {"url": "https://x", "content_type": "json"},
    "events": ["push", "issues"], "extra": {"a": 1}
  })");
  auto r = rivozud::decode_record("Hook", in);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ((*r)["created_at"], "2024-05-01T10:00:00+02:00");
  EXPECT_EQ((*r)["config"].dump(), R"({"content_type":"json","url":"https://x"})");
  EXPECT_EQ((*r)["events"].dump(), R"(["push","issues"])");
  EXPECT_FALSE(r->contains("extra"));

  auto issue = rivozud::decode_record(
      "Issue", json::parse(R"({"number": 3, "labels": [{"id": 1, "x": 0}], "user": {"login": "me"}})"));
  ASSERT_TRUE(issue);
  EXPECT_EQ((*issue)["labels"][0].dump(),
            R"({"color":null,"description":null,"exclusive":null,"id":1,"is_archived":null,"name":null,"url":null})");
  EXPECT_EQ((*issue)["user"]["login"], "me");
  EXPECT_TRUE((*issue)["user"]["id"].is_null());
}

TEST(ForgeRecords, WrongTypesFail) {
  struct Case {
    std::string definition;
    std::string body;
  };
  std::vector<Case> cases = {
      {"Label", R"({"id": "7"})"},
      {"Label", R"({"id": 7.5})"},
      {"Label", R"({"id": 9223372036854775808})"},
      {"Label", R"({"exclusive": 1})"},
      {"Label", R"([])"},
      {"Label", R"(null)"},
      {"Hook", R"({"config": {"url": 1}})"},
      {"Hook", R"({"events": "push"})"},
      {"Issue", R"({"labels": [{"id": "x"}]})"},
      {"Issue", R"({"created_at": 5})"},
  };
  for (const auto& tc : cases) {
    auto r = rivozud::decode_record(tc.definition, json::parse(tc.body));
    ASSERT_FALSE(r) << tc.definition << " " << tc.body;
    EXPECT_EQ(r.error().display(), "the response from rivozud was not properly structured");
  }
  // Lists: every entry a record; an empty list is fine.
  EXPECT_TRUE(rivozud::decode_list("Label", json::array()));
  EXPECT_FALSE(rivozud::decode_list("Label", json::parse("[null]")));
  EXPECT_FALSE(rivozud::decode_list("Label", json::object()));
}

TEST(ForgeRecords, OptionBodies) {
  auto body = rivozud::option("EditLabelOption", {{"name", "n"}, {"color", nullptr}});
  ASSERT_TRUE(body);
  EXPECT_EQ(body->dump(), R"({"color":null,"description":null,"exclusive":null,"is_archived":null,"name":"n"})");
  auto bad = rivozud::option("EditLabelOption", {{"nmae", "n"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, rivozud::ErrorKind::Usage);
  EXPECT_FALSE(rivozud::option("NoSuchOption", {}));
}

TEST(ForgeTables, EndpointsAndDefinitions) {
  using rivozud::tables::StatusUse;
  const auto* ep = rivozud::tables::find_endpoint("POST", "/repos/{owner}/{repo}/issues");
  ASSERT_NE(ep, nullptr);
  auto sts = rivozud::tables::statuses().subspan(ep->first_status, ep->status_count);
  ASSERT_FALSE(sts.empty());
  EXPECT_EQ(sts.front().status, 201);
  EXPECT_EQ(sts.front().use, StatusUse::Success);
  EXPECT_EQ(rivozud::tables::find_endpoint("GET", "/repos/{owner}/{repo}/issuesx"), nullptr);
  EXPECT_NE(rivozud::tables::find_definition("Repository"), nullptr);
  EXPECT_EQ(rivozud::tables::find_definition("Repositor"), nullptr);
  // Field names in ascending byte order ("Size" before "id").
  const auto* pf = rivozud::tables::find_definition("PackageFile");
  ASSERT_NE(pf, nullptr);
  EXPECT_EQ(rivozud::tables::fields()[pf->first_field].name, "Size");
}

}  // namespace
