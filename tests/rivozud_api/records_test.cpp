// Forge records decoded from the generated definitions.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "rivozud-api/client.hpp"
#include "rivozud-api/records.hpp"
#include "rivozud-api/tables.hpp"

namespace {

using nlohmann::json;

// Decoding is driven by the definition, not by the input: the result holds exactly the fields that
// "Label" defines, so callers can rely on each key being there whatever the forge sent.
TEST(ForgeRecords, OwnOrderUnknownDroppedAbsentNull) {
  // Fields arrive in any order, with extras; the record renders its own fields only.
  auto in = json::parse(R"({"url": "u", "zzz": 1, "name": "bug", "id": 7, "color": "ff0000"})");
  auto r = rivozud::decode_record("Label", in);
  ASSERT_TRUE(r);
  // Comparing the dump pins key order as well as content. Seven keys come out in ascending order
  // although the input began with url; zzz is gone, and the three fields not sent are null.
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
  // A time is checked but kept as the text that arrived: the +02:00 offset stays and nothing is
  // converted to UTC.
  EXPECT_EQ((*r)["created_at"], "2024-05-01T10:00:00+02:00");
  // A map takes whatever keys are sent, unlike a record, but gives them back in ascending order,
  // so content_type comes before url here. The list below keeps the order it arrived in.
  EXPECT_EQ((*r)["config"].dump(), R"({"content_type":"json","url":"https://x"})");
  EXPECT_EQ((*r)["events"].dump(), R"(["push","issues"])");
  EXPECT_FALSE(r->contains("extra"));

  auto issue = rivozud::decode_record(
      "Issue", json::parse(R"({"number": 3, "labels": [{"id": 1, "x": 0}], "user": {"login": "me"}})"));
  ASSERT_TRUE(issue);
  // A record inside a list follows the same rules as one at the top: x is dropped and the six
  // absent Label fields are filled with null.
  EXPECT_EQ((*issue)["labels"][0].dump(),
            R"({"color":null,"description":null,"exclusive":null,"id":1,"is_archived":null,"name":null,"url":null})");
  EXPECT_EQ((*issue)["user"]["login"], "me");
  EXPECT_TRUE((*issue)["user"]["id"].is_null());
}

// One wrong value anywhere fails the whole record; no partial record or null takes its place. A
// bad value inside a map or a listed record counts just as one at the top does.
TEST(ForgeRecords, WrongTypesFail) {
  struct Case {
    std::string definition;
    std::string body;
  };
  // Each body is valid JSON, so the parse below succeeds and the failure can only come from
  // decoding. 9223372036854775808 is one more than a signed 64-bit integer can hold: it parses as
  // an unsigned number and must be refused, not wrapped to a negative id.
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
    // The text is the same for each case, so it does not tell the user which field was wrong.
    EXPECT_EQ(r.error().display(), "the response from rivozud was not properly structured");
  }
  // Lists: every entry a record; an empty list is fine.
  EXPECT_TRUE(rivozud::decode_list("Label", json::array()));
  EXPECT_FALSE(rivozud::decode_list("Label", json::parse("[null]")));
  EXPECT_FALSE(rivozud::decode_list("Label", json::object()));
}

TEST(ForgeRecords, OptionBodies) {
  // A null that was passed (color) and a field that was left out (description) end up the same in
  // the body: both are sent as null.
  auto body = rivozud::option("EditLabelOption", {{"name", "n"}, {"color", nullptr}});
  ASSERT_TRUE(body);
  EXPECT_EQ(body->dump(), R"({"color":null,"description":null,"exclusive":null,"is_archived":null,"name":"n"})");
  // Unknown names are treated differently here than in answers. An extra field from the forge is
  // dropped, but a misspelt one from the caller is a usage error, since dropping it would silently
  // lose the change.
  auto bad = rivozud::option("EditLabelOption", {{"nmae", "n"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, rivozud::ErrorKind::Usage);
  EXPECT_FALSE(rivozud::option("NoSuchOption", {}));
}

// Same value, same JSON kind at every level (1 and 1u compare equal but are not).
bool same(const rivozud::Json& a, const rivozud::Json& b) {
  // Equal sizes matter beyond the comparison itself: the loops below walk both values in step and
  // test only the end of a, so b must not be shorter.
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    // Keys are compared position by position, so two objects with the same members in a different
    // order count as different.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
      if (ia.key() != ib.key() || !same(ia.value(), ib.value())) return false;
    return true;
  }
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  // Only scalars reach this point, already of the same kind. For floats, 0.0 and -0.0 still
  // compare equal here; a caller who cares about the sign must compare the dumps too.
  return a == b;
}

// Wraps inner in depth arrays, so nested(3) gives [[[1]]]. The result has depth levels of nesting,
// not counting any that inner brings along.
std::string nested(std::size_t depth, std::string_view inner = "1") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// Reading straight from the text gives what parsing and then decoding gives: the same
// record, the same kinds, the same errors.
TEST(ForgeRecords, ReadingTextMatchesParseThenDecode) {
  // One row drives both routes: ok is the outcome expected from each of them, and list picks the
  // list functions over the record ones.
  struct Case {
    std::string definition;
    std::string body;
    bool ok;
    bool list = false;
  };
  // The record is the first level of nesting.
  const std::string deep_kept = R"({"metadata": )" + nested(rivozud::kMaxDepth - 1) + "}";
  // One array more than deep_kept. With the record as level one, that case ends exactly at
  // kMaxDepth and this one at kMaxDepth + 1, so the pair pins the limit from both sides.
  const std::string too_deep = R"({"metadata": )" + nested(rivozud::kMaxDepth) + "}";
  // The id after the deep value shows that the reader finds its place again once it has skipped
  // the unknown field.
  const std::string deep_unknown = R"({"zzz": )" + nested(5000) + R"(, "id": 1})";
  std::vector<Case> cases = {
      // Order, unknown fields, escaped keys, absent fields.
      {"Label", R"({"url": "u", "zzz": {"a": [1, {"b": null}]}, "name": "bug", "i\u0064": 7})", true},
      {"Label", R"({})", true},
      {"Label", "\xEF\xBB\xBF{\"id\": 1}", true},
      {"Label", " \t\r\n{\"id\": 1} \n", true},
      // A field given twice: the last value counts, whatever the earlier one was.
      {"Label", R"({"id": "x", "id": 5})", true},
      {"Label", R"({"id": 5, "id": "x"})", false},
      {"Issue", R"({"user": {"id": "x"}, "user": {"id": 2}})", true},
      {"Issue", R"({"user": {"id": 2}, "user": [1]})", false},
      // Numbers at the edges of the integer kinds.
      {"Label", R"({"id": -0})", true},
      {"Label", R"({"id": 9223372036854775807})", true},
      {"Label", R"({"id": -9223372036854775808})", true},
      {"Label", R"({"id": 9223372036854775808})", false},
      {"Label", R"({"id": -9223372036854775809})", false},
      {"Label", R"({"id": 1.0})", false},
      {"Label", R"({"id": 1e2})", false},
      {"PullReviewComment", R"({"position": 18446744073709551615, "original_position": -0})", true},
      {"PullReviewComment", R"({"position": -1})", false},
      {"PullReviewComment", R"({"position": 18446744073709551616})", false},
      // Free-form values: ascending keys, last duplicate wins, kinds kept.
      {"Hook", R"({"config": {"b": "1", "a": "2", "b": "3"}, "metadata": {"z": [1, -2, 2.5, 1e300, "s", true, null, {}, []], "a": {"y": 1, "x": {"d": 0, "c": 0}}}})", true},
      {"Hook", R"({"config": {"a": 1, "a": "ok"}})", true},
      {"Hook", R"({"config": {"a": "ok", "a": 1}})", false},
      {"Hook", R"({"config": {"a": null}, "events": [null, "push"]})", true},
      {"Hook", R"({"config": ["a"]})", false},
      {"Hook", R"({"events": [1]})", false},
      {"NodeInfo", R"({"metadata": {"k": [1, {"b": 1, "a": 2}]}})", true},
      {"NodeInfo", R"({"metadata": [1]})", false},
      {"WatchInfo", R"({"reason": "why"})", true},
      {"WatchInfo", R"({"reason": [{"b": 1, "a": 0}]})", true},
      {"IssueFormField", R"({"attributes": {"b": [1], "a": {"d": 1, "c": 2}}})", true},
      // Strings: escapes, surrogate pairs, UTF-8 as it is.
      {"Label", R"({"name": "caf\u00e9 \ud83d\ude00 \" \\ \/ \b\f\n\r\t \u0000 café"})", true},
      // The answer itself.
      {"Label", R"([])", false},
      {"Label", R"(null)", false},
      {"Label", R"("x")", false},
      {"Label", R"(7)", false},
      // Not JSON.
      {"Label", "", false},
      {"Label", R"({"id": 1)", false},
      {"Label", R"({"id": 1,})", false},
      {"Label", R"({"id": 1} x)", false},
      {"Label", R"({"zzz": "\ud800"})", false},
      {"Label", "{\"zzz\": \"\xff\"}", false},
      {"Label", "{\"zzz\": \"a\x01\"}", false},
      {"Label", R"({"zzz": 1e400})", false},
      {"Label", R"({"zzz": 01})", false},
      {"Label", R"({"zzz": tru})", false},
      // Depth: kept values up to the limit; unknown ones are only checked as JSON.
      {"Hook", deep_kept, true},
      {"Hook", too_deep, false},
      {"Label", deep_unknown, true},
      // Lists.
      {"Label", R"([])", true, true},
      {"Label", R"([{"id": 1}, {"name": "n", "id": 2}])", true, true},
      {"Label", R"([null])", false, true},
      {"Label", R"([{"id": 1}, []])", false, true},
      {"Label", R"({})", false, true},
      {"Label", R"(null)", false, true},
      {"Label", R"([{"id": 1}, {"id": "2"}])", false, true},
      {"Repository", R"([{"owner": {"login": "a"}, "parent": {"name": "p", "parent": null}, "topics": ["x"], "permissions": {"push": true}}])", true, true},
  };
  for (const auto& c : cases) {
    // The body is cut short because the deep cases run to thousands of brackets.
    SCOPED_TRACE(c.definition + " " + c.body.substr(0, 200));
    auto read = c.list ? rivozud::read_list(c.definition, c.body) : rivozud::read_record(c.definition, c.body);
    auto parsed = json::parse(c.body, nullptr, false);
    // Stays empty when the text is not JSON, as there is then nothing to decode. Parsing with
    // exceptions off gives a discarded value instead of throwing.
    std::optional<rivozud::Result<rivozud::Json>> decoded;
    if (!parsed.is_discarded())
      decoded = c.list ? rivozud::decode_list(c.definition, parsed) : rivozud::decode_record(c.definition, parsed);
    EXPECT_EQ(read.has_value(), c.ok) << (read ? "" : read.error().display());
    // A wrong outcome is already reported above; going on would read a value or an error that read
    // does not hold.
    if (read.has_value() != c.ok) continue;
    if (c.ok) {
      ASSERT_TRUE(decoded && *decoded);
      EXPECT_TRUE(same(*read, **decoded)) << read->dump() << "\n" << (*decoded)->dump();
      EXPECT_EQ(read->dump(), (*decoded)->dump());
    } else {
      EXPECT_EQ(read.error().kind, rivozud::ErrorKind::BadStructure);
      EXPECT_EQ(read.error().display(), "the response from rivozud was not properly structured");
      // Text that parses but does not fit the definition must be refused by both routes. For text
      // that is not JSON, only the reader's error can be checked.
      if (decoded) EXPECT_FALSE(*decoded);
    }
  }
}

TEST(ForgeRecords, ReadingUnknownDefinitionsAndHugeNesting) {
  auto unknown = rivozud::read_record("NoSuchRecord", "{}");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, rivozud::ErrorKind::Usage);
  // Both the name and the text are wrong here, and the broken text decides the kind of error.
  EXPECT_EQ(rivozud::read_list("NoSuchRecord", "[").error().kind, rivozud::ErrorKind::BadStructure);

  // Nesting far beyond any stack: a clean failure in a free-form field, ignored in an
  // unknown one; the document path refuses it as well instead of recursing.
  const std::string huge = nested(200000);
  EXPECT_FALSE(rivozud::read_record("Hook", R"({"metadata": )" + huge + "}"));
  EXPECT_TRUE(rivozud::read_record("Hook", R"({"zzz": )" + huge + R"(, "id": 3})"));
  // nlohmann's parser keeps its nesting on the heap, so this parse succeeds and the refusal has to
  // come from decode_record.
  auto parsed = json::parse(R"({"metadata": )" + huge + "}");
  auto decoded = rivozud::decode_record("Hook", parsed);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().kind, rivozud::ErrorKind::BadStructure);
}

// Mangled texts: the reader accepts exactly what nlohmann's parser accepts and gives the
// same values (numbers, escapes, UTF-8, nesting, trailing bytes).
TEST(ForgeRecords, ReadingMangledTextsMatchesParse) {
  const std::vector<std::string> seeds = {
      R"({"a": [1, -2, 3.5, -0, 0.0, 1e5, 2E-3, -1.5e+10, 18446744073709551615, 18446744073709551616]})",
      R"(["\u00e9\ud83d\ude00\"\\\/\b\f\n\r\t\u0000x", "caf)" "\xC3\xA9" R"(", "\u20AC", ""])",
      R"({"k": {"n": null, "t": true, "f": false, "e": {}, "l": [[], [{}]]}})",
      R"(-9223372036854775808)", R"(9223372036854775807)", R"("x")", R"(  [ 1 , 2 ]  )",
  };
  // The NUL piece is built by length, since a plain "\0" literal would turn into an empty string.
  // Several pieces are only part of an escape or of a UTF-8 sequence, so they are valid or not
  // depending on where they land.
  const std::vector<std::string> pieces = {
      "{", "}", "[", "]", ":", ",", "\"", "\\", "/", " ", "\n", "-", "+", ".", "e", "E", "0", "1", "9",
      "t", "f", "n", "true", "null", "\\u", "\\ud83d", "\\ude00", "\\u00", std::string(1, '\0'), "\x01",
      "\x1f", "\x7f", "\x80", "\xbf", "\xc2", "\xe0", "\xed", "\xf0", "\xf4", "\xff", "\xEF\xBB\xBF",
      "99999999999999999999", "1e400", "1e-400",
  };
  // The fixed seed gives the same texts on each run, so a failure can be repeated. Taking the
  // remainder keeps that true across standard libraries, whose distributions may differ. pick
  // needs n above zero.
  std::mt19937 rng(7);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  int accepted = 0;
  for (int n = 0; n < 4000; ++n) {
    std::string text = seeds[pick(seeds.size())];
    for (std::size_t m = 0, count = 1 + pick(3); m < count; ++m) {
      // The position may be one past the last byte, which lets an insertion append. It also keeps
      // the argument of pick above zero when earlier erasing has emptied the text.
      std::size_t at = pick(text.size() + 1);
      switch (pick(3)) {
        case 0: text.insert(at, pieces[pick(pieces.size())]); break;
        case 1: if (at < text.size()) text.erase(at, 1 + pick(3)); break;
        default: if (at < text.size()) text.replace(at, 1, pieces[pick(pieces.size())]); break;
      }
    }
    // Each text is tried bare, as the whole answer, and as the value of a field. Most seeds are
    // not objects and can only yield a record in the second form.
    for (const auto& body : {text, R"({"reason": )" + text + "}"}) {
      SCOPED_TRACE(::testing::PrintToString(body));
      auto read = rivozud::read_record("WatchInfo", body);
      auto parsed = json::parse(body, nullptr, false);
      if (parsed.is_discarded()) {
        EXPECT_FALSE(read);
        continue;
      }
      auto decoded = rivozud::decode_record("WatchInfo", parsed);
      // Valid JSON need not be a valid record: a bare [1, 2] parses, yet both routes must refuse
      // it. The check has to stop the test on a mismatch, because both values are read next.
      ASSERT_EQ(read.has_value(), decoded.has_value());
      if (read) {
        ++accepted;
        EXPECT_TRUE(same(*read, *decoded)) << read->dump() << "\n" << decoded->dump();
      }
    }
  }
  EXPECT_GT(accepted, 300);  // the mangling leaves enough valid texts to compare values
}

TEST(ForgeTables, EndpointsAndDefinitions) {
  using rivozud::tables::StatusUse;
  const auto* ep = rivozud::tables::find_endpoint("POST", "/repos/{owner}/{repo}/issues");
  ASSERT_NE(ep, nullptr);
  // An endpoint holds no statuses of its own, only a start and a count into one table shared by
  // the endpoints.
  auto sts = rivozud::tables::statuses().subspan(ep->first_status, ep->status_count);
  ASSERT_FALSE(sts.empty());
  EXPECT_EQ(sts.front().status, 201);
  EXPECT_EQ(sts.front().use, StatusUse::Success);
  // Lookups match the whole name: one character too many here, and one too few in "Repositor"
  // below, find nothing.
  EXPECT_EQ(rivozud::tables::find_endpoint("GET", "/repos/{owner}/{repo}/issuesx"), nullptr);
  EXPECT_NE(rivozud::tables::find_definition("Repository"), nullptr);
  EXPECT_EQ(rivozud::tables::find_definition("Repositor"), nullptr);
  // Field names in ascending byte order ("Size" before "id").
  const auto* pf = rivozud::tables::find_definition("PackageFile");
  ASSERT_NE(pf, nullptr);
  EXPECT_EQ(rivozud::tables::fields()[pf->first_field].name, "Size");
}

}  // namespace
