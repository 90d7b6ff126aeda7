// The schema text and the tools/list answer written directly must be byte for byte what
// nlohmann's dump of the same values gives.
#include <gtest/gtest.h>

#include <tuple>

#include "server/general_params.hpp"
#include "server/issue_params.hpp"
#include "server/params.hpp"
#include "server/rivozud_server.hpp"
#include "server/tool_listing.hpp"

using J = nlohmann::json;
using namespace server;

namespace {

// Every kind and presence, and descriptions that need escaping (or are empty).
struct Awkward {
  // The first field sorts last, so sorted "properties" and field-ordered "required" cannot be
  // mistaken for each other.
  std::string zed;
  std::int64_t a = 0;
  bool flag = false;
  std::optional<std::string> text;
  std::optional<bool> maybe;
  std::optional<std::int64_t> num;
  std::optional<std::uint32_t> page;
  std::optional<std::vector<std::string>> list;
  std::optional<params::TextMap> map;
  // Has the same type as add below, but is registered with field and not field_default, so one
  // list is required and the other carries a default.
  std::vector<std::string> names;
  std::vector<std::string> add;
  params::TextMap headers;
  static constexpr auto record() {
    return params::record<Awkward>(
        "Awkward \"quoted\"", params::field("zed", &Awkward::zed, "say \"hi\" \\ back\\slash"),
        params::field("a", &Awkward::a, "line\nbreak\ttab\rcr\bbs\fff"),
        params::field("flag", &Awkward::flag, std::string_view("nul\0 and \x01\x1f\x7f", 13)),
        params::field("text", &Awkward::text, "UTF-8 kept: é – 漢字 😀"), params::field("maybe", &Awkward::maybe, ""),
        params::field("num", &Awkward::num, "n"), params::field("page", &Awkward::page, "p"),
        params::field("list", &Awkward::list, "l"), params::field("map", &Awkward::map, "m"),
        params::field("names", &Awkward::names, "required list"),
        params::field_default("add", &Awkward::add, "defaulted list"),
        params::field("headers", &Awkward::headers, "required map"));
  }
};

// Reaches the case where the schema has no "required" key, which Awkward cannot, as it has
// required fields.
struct NoRequired {
  std::optional<std::string> only;
  static constexpr auto record() {
    return params::record<NoRequired>("NoRequired", params::field("only", &NoRequired::only, "o"));
  }
};

// The record's name goes into the failure message because the call inside the fold shows only
// decltype(r).
template <class R>
void expect_same_schema() {
  EXPECT_EQ(params::schema_text<R>(), params::schema<R>().dump()) << R::record().name;
}

// The tuple serves only to carry types: the lambda ignores the values and the fold runs one check
// per type. Each record must therefore be default constructible, and a new one is compared only
// once it is added here.
TEST(SchemaText, MatchesTheValueForEveryRecord) {
  std::apply([](auto... r) { (expect_same_schema<decltype(r)>(), ...); },
             std::tuple<Awkward, NoRequired, RepoParams, UserNameParams, OrgNameParams, PageParams, IssueParams,
                        ListIssuesParams, CreateIssueParams, EditIssueParams, SetIssueLabelsParams,
                        ListIssueCommentsParams, CreateIssueCommentParams, EditIssueCommentParams>{});
}

TEST(SchemaText, StringsEscapedAsNlohmannDoes) {
  std::string every_byte;
  // Starts at 1 because NUL has its own entry below. Index 0 holds byte 1, so substr(0, 127) keeps
  // bytes 1 to 127; a lone byte from 128 up would make dump() throw.
  for (int c = 1; c < 256; ++c) every_byte += static_cast<char>(c);
  // Valid UTF-8 only: nlohmann refuses anything else.
  std::string texts[] = {"", "plain", std::string("\0", 1), "\"\\/", "\x7f", "é漢😀", every_byte.substr(0, 127)};
  for (const auto& t : texts) {
    std::string out;
    // The function appends, and it writes the quotes too: an empty text must turn the empty out
    // into two quote characters.
    params::append_json_string(out, t);
    EXPECT_EQ(out, J(t).dump()) << t;
  }
}

// The tools/list answer as the nlohmann values of the table render it.
std::string listing_by_value(const ToolTable& t) {
  // Starts as an array and not as a default value, so a table without tools gives [] and not null.
  J tools = J::array();
  for (const auto& e : t.entries())
    tools.push_back({{"name", e.name}, {"description", e.description}, {"inputSchema", e.record ? params::schema_value(*e.record) : params::empty_schema()}});
  return J{{"tools", std::move(tools)}}.dump();
}

// These bodies are never called; they only give add a function with the right parameter type.
ToolResult any_body(const RivozudServer&, Awkward) { return std::string(); }
ToolResult repo_body(const RivozudServer&, RepoParams) { return std::string(); }
ToolResult bare_body(const RivozudServer&) { return std::string(); }

TEST(ToolListing, SameTextAsTheValues) {
  RivozudServer server(*support::Url::parse("http://127.0.0.1:1/"), std::nullopt, {});
  // Without this, two empty listings would compare equal and prove nothing.
  ASSERT_FALSE(server.tool_table().entries().empty());
  EXPECT_EQ(server.tools_list_result(), listing_by_value(server.tool_table()));

  // Shared schemas, awkward texts, tools without arguments, and the empty table.
  ToolTable t;
  // Names are added out of order, and both records are used twice with another tool sorting in
  // between, so a schema written for one tool must come out whole again for a later one.
  t.add<Awkward>("b \"odd\"\tname", Tier::edit, "tab\tquote\" é", &any_body);
  t.add<RepoParams>("a_repo", Tier::read, "", &repo_body);
  t.add<RepoParams>("c_repo", Tier::read, "second user of the schema", &repo_body);
  t.add("d_bare", Tier::read, "no arguments", &bare_body);
  t.add<Awkward>("e_again", Tier::destructive, "again", &any_body);
  t.finish();
  EXPECT_EQ(render_tools_list(t), listing_by_value(t));
  ToolTable empty;
  empty.finish();
  EXPECT_EQ(render_tools_list(empty), R"({"tools":[]})");
}

}  // namespace
