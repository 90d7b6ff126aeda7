/*
 * Checks that JSON arguments decode into plain structs, with the exact error text on failure, and
 * that the same structs yield the exact JSON Schema. A struct lists its fields once in a static
 * record(), and both params::decode and params::schema work from that list, so the two are tested
 * against the same description. Failing input goes through decode_error, which turns either
 * outcome into one string so that accepted and refused input can share a table. Texts are compared
 * whole, so a change in wording, key order or escaping fails here.
 */
#include <gtest/gtest.h>

#include "server/general_params.hpp"
#include "server/params.hpp"

using nlohmann::json;
using namespace server;

namespace {

// The member type and the function that registers it decide presence together: a plain member
// under params::field is required, a std::optional one may be missing, and field_default lets a
// plain list be missing.
struct AllKinds {
  std::string owner;
  // The initializer does not make the field optional: {"owner":"a"} still fails with missing field
  // `index`.
  std::int64_t index = 0;
  std::optional<std::string> text;
  std::optional<bool> flag;
  std::optional<std::int64_t> num;
  // Takes 0 to 4294967295. One step outside on either side, -1 or 4294967296, is an invalid value,
  // while 2.5 is an invalid type.
  std::optional<std::uint32_t> page;
  std::optional<std::vector<std::string>> list;
  std::optional<params::TextMap> map;
  // Missing gives an empty list, but an explicit null is an error, because the member has no state
  // for null.
  std::vector<std::string> add;
  // The order of the entries matters: missing fields are looked for in this order, so {} reports
  // owner although index sorts first, and the schema's "required" array follows it too.
  static constexpr auto record() {
    return params::record<AllKinds>(
        "AllKinds", params::field("owner", &AllKinds::owner, "o"), params::field("index", &AllKinds::index, "i"),
        params::field("text", &AllKinds::text, "t"), params::field("flag", &AllKinds::flag, "f"),
        params::field("num", &AllKinds::num, "n"), params::field("page", &AllKinds::page, "p"),
        params::field("list", &AllKinds::list, "l"), params::field("map", &AllKinds::map, "m"),
        params::field_default("add", &AllKinds::add, "a"));
  }
};

// The text must itself be valid JSON; json::parse throws on anything else, before decode is
// reached.
std::string decode_error(const char* args_text) {
  auto r = params::decode<AllKinds>(json::parse(args_text));
  return r ? std::string("ok") : r.error();
}

}  // namespace

// Decoding stops at the first fault, so each row has one error. The wording separates kind from
// range: 7.0 is a floating point number and refused as a type although it is whole, while
// 9223372036854775808, one above the int64 maximum, is an integer and refused as a value. Null
// arguments count as an object without keys, and unknown keys are skipped whatever they hold.
TEST(Decode, ErrorTexts) {
  struct Case {
    const char* args;
    const char* want;
  } cases[] = {
      {R"({})", "missing field `owner`"},
      {R"(null)", "missing field `owner`"},
      {R"({"Owner":"a","index":1})", "missing field `owner`"},
      {R"({"owner":"a"})", "missing field `index`"},
      {R"({"owner":5,"index":1})", "invalid type: integer `5`, expected a string"},
      {R"({"owner":null,"index":1})", "invalid type: null, expected a string"},
      {R"({"owner":"a","index":"12"})", "invalid type: string \"12\", expected i64"},
      {R"({"owner":"a","index":7.0})", "invalid type: floating point `7.0`, expected i64"},
      {R"({"owner":"a","index":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"owner":"a","index":1,"page":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"owner":"a","index":1,"page":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"owner":"a","index":1,"page":2.5})", "invalid type: floating point `2.5`, expected u32"},
      {R"({"owner":"a","index":1,"page":1e20})", "invalid type: floating point `1e20`, expected u32"},
      {R"({"owner":"a","index":1,"flag":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"owner":"a","index":1,"flag":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"owner":"a","index":1,"list":"x"})", "invalid type: string \"x\", expected a sequence"},
      {R"({"owner":"a","index":1,"list":["x",3]})", "invalid type: integer `3`, expected a string"},
      {R"({"owner":"a","index":1,"map":[]})", "invalid type: sequence, expected a map"},
      {R"({"owner":"a","index":1,"map":{"k":{}}})", "invalid type: map, expected a string"},
      {R"({"owner":"a","index":1,"add":null})", "invalid type: null, expected a sequence"},
      {R"({"owner":"a","index":1,"text":true})", "invalid type: boolean `true`, expected a string"},
      // String escapes in the unexpected part.
      {R"({"owner":"a","index":"q\"b\\c\t\n\r\u0000\u001b é"})",
       "invalid type: string \"q\\\"b\\\\c\\t\\n\\r\\0\\u{1b} é\", expected i64"},
      // Characters that do not print on their own: a combining mark, format characters,
      // the line and paragraph separators, private use, unassigned; letters stay as they are.
      {R"({"owner":"a","index":"a\u0300"})", "invalid type: string \"a\\u{300}\", expected i64"},
      {R"({"owner":"a","index":"x\u200by\u00ad\ufeff\u2028\u2029"})",
       "invalid type: string \"x\\u{200b}y\\u{ad}\\u{feff}\\u{2028}\\u{2029}\", expected i64"},
      {R"({"owner":"a","index":"\ue000\u0378\udb80\udc00"})",
       "invalid type: string \"\\u{e000}\\u{378}\\u{f0000}\", expected i64"},
      {R"({"owner":"a","index":"Ωé中\ud83d\ude00"})", "invalid type: string \"Ωé中😀\", expected i64"},
      // Keys are walked in byte order: "index" before "owner", the missing field last.
      {R"({"owner":1,"index":"x"})", "invalid type: string \"x\", expected i64"},
      {R"({"repo":7})", "missing field `owner`"},
      {R"({"owner":"a","index":1,"extra":[1,{"deep":null}]})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.args), c.want) << c.args;
}

// Covers accepted input at its edges: the lowest int64, the highest uint32, an empty string for a
// required field, and a list with duplicates, which are kept.
TEST(Decode, ValuesAndDefaults) {
  auto r = params::decode<AllKinds>(json::parse(
      R"({"owner":"","index":-9223372036854775808,"text":null,"page":4294967295,"list":["a","a"],"map":{"b":"2","a":"1"}})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->owner, "");
  EXPECT_EQ(r->index, INT64_MIN);
  EXPECT_FALSE(r->text);
  EXPECT_FALSE(r->flag);
  EXPECT_EQ(r->page, 4294967295u);
  EXPECT_EQ(*r->list, (std::vector<std::string>{"a", "a"}));
  // The input gives "b" first, so this shows that entries come out in key order and not in order
  // of arrival.
  EXPECT_EQ(r->map->begin()->first, "a");
  EXPECT_TRUE(r->add.empty());
  // json() is null. It decodes here only because PageParams has no required field; the same input
  // fails for AllKinds.
  auto p = params::decode<PageParams>(json());
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->page);
}

// Object keys are sorted by nlohmann's dump, but arrays keep their order, so only "required" can
// show the order of the fields.
TEST(Schema, KeysSortedRequiredInFieldOrder) {
  EXPECT_EQ(params::schema<RepoParams>().dump(),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"owner":{"description":"Repository owner (user or organization).","type":"string"},"repo":{"description":"Repository name.","type":"string"}},"required":["owner","repo"],"title":"RepoParams","type":"object"})");
  // With nothing required, the "required" key is left out instead of being written as an empty
  // array.
  EXPECT_EQ(params::schema<PageParams>().dump(),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"page":{"default":null,"description":"Page number (1-based). Defaults to 1.","format":"uint32","minimum":0,"type":["integer","null"]}},"title":"PageParams","type":"object"})");
  auto s = params::schema<AllKinds>();
  // Owner before index is not alphabetical, which the owner and repo pair above could not reveal.
  EXPECT_EQ(s["required"].dump(), R"(["owner","index"])");
  EXPECT_EQ(s["properties"]["map"].dump(),
            R"({"additionalProperties":{"type":"string"},"default":null,"description":"m","type":["object","null"]})");
  EXPECT_EQ(s["properties"]["list"].dump(),
            R"({"default":null,"description":"l","items":{"type":"string"},"type":["array","null"]})");
  // The type is a bare "array" without "null", in step with the decoder, which refuses null for
  // this field.
  EXPECT_EQ(s["properties"]["add"].dump(), R"({"default":[],"description":"a","items":{"type":"string"},"type":"array"})");
  EXPECT_EQ(s["properties"]["num"].dump(), R"({"default":null,"description":"n","format":"int64","type":["integer","null"]})");
  EXPECT_EQ(params::empty_schema().dump(), R"({"properties":{},"type":"object"})");
}
