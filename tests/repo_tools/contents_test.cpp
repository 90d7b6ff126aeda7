// Contents listing, raw files (text as it stands, a note for binary content) and wiki
// pages (every page of the listing, one page by name).
#include "repo_tools/fixture.hpp"

namespace {

using namespace repo_tools;

// The file's bytes are the whole answer when they are valid UTF-8; otherwise a one-line note with
// the byte count takes their place.
TEST(RawFile, TextAsItStandsBinaryAsANote) {
  using namespace std::string_literals;
  struct Case {
    // Laid over the fixed arguments. A null `ref` counts as unset and adds no query, while an
    // empty one is sent as `?ref=`.
    json extra;
    std::string target;
    // The `s` suffix keeps the zero byte in the middle, where a plain literal would be cut off
    // when converted. The literal is split after the byte order mark because the following "a"
    // would otherwise be read as part of the hex escape.
    fake_forge::Answer answer;
    // Holds the text, the note or the error. "abc" plus two bytes of a three-byte sequence counts
    // as 5 bytes, all of them and not just the bad ones.
    std::string result;
  } cases[] = {
      {json::object(), "/api/v1/repos/o/r/raw/docs%2Freadme.md", fake_forge::raw(200, "# hi\n  "), "# hi\n  "},
      {{{"ref", nullptr}}, "/api/v1/repos/o/r/raw/docs%2Freadme.md", fake_forge::raw(200, ""), ""},
      {{{"ref", ""}}, "/api/v1/repos/o/r/raw/docs%2Freadme.md?ref=", fake_forge::raw(200, "x"), "x"},
      {{{"ref", "v1.0"}}, "/api/v1/repos/o/r/raw/docs%2Freadme.md?ref=v1.0",
       fake_forge::raw(200, "\xEF\xBB\xBF" "a\0b\xC3\xA9"s), "\xEF\xBB\xBF" "a\0b\xC3\xA9"s},
      {json::object(), "/api/v1/repos/o/r/raw/docs%2Freadme.md", fake_forge::raw(200, "\x89PN"),
       "[binary file: 3 bytes, not valid UTF-8 text]"},
      // One bad byte at the very end is enough (a truncated sequence).
      {json::object(), "/api/v1/repos/o/r/raw/docs%2Freadme.md", fake_forge::raw(200, "abc\xE2\x82"),
       "[binary file: 5 bytes, not valid UTF-8 text]"},
      {json::object(), "/api/v1/repos/o/r/raw/docs%2Freadme.md", fake_forge::json(404, {{"message", "no file"}}),
       "-32603 not found: no file"},
  };
  for (const auto& c : cases) {
    Harness h;
    // Scripted without a query, and it answers the calls with a `ref` too; the exact target is
    // compared separately below.
    h.forge.script("GET", "/api/v1/repos/o/r/raw/docs%2Freadme.md", {c.answer});
    json args = {{"owner", "o"}, {"repo", "r"}, {"filepath", "docs/readme.md"}};
    args.update(c.extra);
    auto r = h.call("get_raw_file", args);
    // `value_or` evaluates its argument even on success, so `error_text` has to accept a result
    // that holds a value.
    EXPECT_EQ(r.value_or(error_text(r)), c.result) << c.extra;
    EXPECT_EQ(lines(h.forge), std::vector<std::string>{"GET " + c.target}) << c.extra;
  }
}

// A JSON array is required: a single object with status 200 is refused as badly structured.
TEST(RepoContents, ListAndFailures) {
  struct Case {
    json extra;
    std::string target;
    fake_forge::Answer answer;
    // Empty selects the detailed check of the two-entry listing instead of a comparison.
    std::string result;  // exact text or error
  } cases[] = {
      {json::object(), "/api/v1/repos/o/r/contents", fake_forge::json(200, json::array()), "[]"},
      {{{"ref", "dev"}}, "/api/v1/repos/o/r/contents?ref=dev", fake_forge::json(200, {{{"name", "b"}}, {{"name", "a"}}}),
       ""},
      {{{"ref", nullptr}}, "/api/v1/repos/o/r/contents", fake_forge::json(200, {{"name", "x"}}),
       "-32603 the response from rivozud was not properly structured"},
      {json::object(), "/api/v1/repos/o/r/contents", fake_forge::json(404, json::object()), "-32603 not found"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.forge.script("GET", "/api/v1/repos/o/r/contents", {c.answer});
    json args = {{"owner", "o"}, {"repo", "r"}};
    args.update(c.extra);
    auto r = h.call("list_repo_contents", args);
    if (c.result.empty()) {
      ASSERT_TRUE(r.has_value()) << error_text(r);
      auto got = json::parse(*r);
      // Fatal, so the indexing below can't run on a shorter list.
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[0]["name"], "b");  // the forge's order
      EXPECT_TRUE(got[0]["sha"].is_null());
    } else {
      EXPECT_EQ(r.value_or(error_text(r)), c.result);
    }
    EXPECT_EQ(lines(h.forge), std::vector<std::string>{"GET " + c.target}) << c.extra;
  }
}

TEST(WikiPages, EveryPageOfTheListing) {
  const std::string path = "/api/v1/repos/o/r/wiki/pages";
  // The total counts the whole listing, not the page, so both pages of a three-page-title listing
  // say "3".
  auto page = [](std::initializer_list<const char*> titles, const char* total) {
    json list = json::array();
    for (const char* t : titles) list.push_back({{"title", t}, {"sub_url", t}});
    return fake_forge::json(200, list, {{"x-total-count", total}});
  };
  {
    Harness h;
    // The first request has no page number and later ones do. Two titles are short of the total of
    // 3, so page 2 is fetched; with its one title the total is reached and the listing ends.
    h.forge.script("GET", path, {page({"a", "b"}, "3")});
    h.forge.script("GET", path + "?page=2", {page({"c"}, "3")});
    auto got = h.ok("list_wiki_pages", {{"owner", "o"}, {"repo", "r"}});
    std::vector<std::string> titles;
    for (const auto& p : got) titles.push_back(p["title"]);
    EXPECT_EQ(titles, (std::vector<std::string>{"a", "b", "c"}));
    // Also shows that no third page was asked for.
    EXPECT_EQ(lines(h.forge), (std::vector<std::string>{"GET " + path, "GET " + path + "?page=2"}));
  }
  {
    Harness h;
    // A total of 0 is satisfied by the empty first page, so a single scripted answer is enough.
    h.forge.script("GET", path, {fake_forge::json(200, json::array(), {{"x-total-count", "0"}})});
    EXPECT_EQ(h.call("list_wiki_pages", {{"owner", "o"}, {"repo", "r"}}).value_or("error"), "[]");
  }
  // A failure on a later page, or a page without the total, drops what was gathered.
  struct Failure {
    // Takes the place of page 2 after a good first page. The first case has a usable title but
    // lacks the total header, and that alone makes it an error.
    fake_forge::Answer second;
    std::string error;
  } failures[] = {
      {fake_forge::json(200, json::array({{{"title", "c"}}})), "-32603 the response from rivozud was not properly structured"},
      {fake_forge::json(404, {{"message", "no wiki"}}), "-32603 not found: no wiki"},
  };
  for (const auto& f : failures) {
    Harness h;
    h.forge.script("GET", path, {page({"a", "b"}, "3")});
    h.forge.script("GET", path + "?page=2", {f.second});
    // The caller gets just the error, with no sign of the two titles already read.
    EXPECT_EQ(error_text(h.call("list_wiki_pages", {{"owner", "o"}, {"repo", "r"}})), f.error);
  }
}

// The page name is one path segment, so its space becomes `%20` and its slash `%2F`.
TEST(WikiPages, OnePageByName) {
  Harness h;
  h.forge.script("GET", "/api/v1/repos/o/r/wiki/page/Getting%20Started",
                 {fake_forge::json(200, {{"title", "Getting Started"}, {"content_base64", "aGk="}, {"x", 1}})});
  h.forge.script("GET", "/api/v1/repos/o/r/wiki/page/a%2Fb", {fake_forge::json(404, {{"message", "no page"}})});
  auto got = h.ok("get_wiki_page", {{"owner", "o"}, {"repo", "r"}, {"page", "Getting Started"}});
  // The content is handed on in its base64 form, not decoded.
  EXPECT_EQ(got["content_base64"], "aGk=");
  EXPECT_EQ(got["title"], "Getting Started");
  // Members the record doesn't know are dropped, and known ones the forge left out, like
  // `commit_count`, are still present. `contains` is used because indexing would yield null for a
  // missing member as well.
  EXPECT_FALSE(got.contains("x"));
  EXPECT_TRUE(got.contains("commit_count"));
  EXPECT_EQ(error_text(h.call("get_wiki_page", {{"owner", "o"}, {"repo", "r"}, {"page", "a/b"}})),
            "-32603 not found: no page");
  // One request for each call, in order, so the 404 wasn't tried again.
  EXPECT_EQ(lines(h.forge), (std::vector<std::string>{"GET /api/v1/repos/o/r/wiki/page/Getting%20Started",
                                                      "GET /api/v1/repos/o/r/wiki/page/a%2Fb"}));
}

}  // namespace
