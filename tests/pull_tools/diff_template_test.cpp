// The raw diff or patch of a pull request, and the pull-request template search.
#include <algorithm>

#include "common/tool_harness.hpp"

namespace {

using namespace tool_test;

// Leaving `diff_type` out, passing null and passing "diff" all have to request the `.diff` path;
// "patch" is the one value here that changes the extension.
TEST(PullDiff, TypeChoosesThePathAndTheTextComesBackAsIs) {
  // JSON special characters, a non-ASCII letter and the trailing newline survive unchanged.
  const std::string diff = "diff --git a/x b/x\n+\"quoted\" \\ back\\slash é\n";
  struct Case {
    json args;  // merged into owner/repo/index
    std::string target;
  } cases[] = {
      {json::object(), "/api/v1/repos/o/r/pulls/12.diff"},
      {{{"diff_type", nullptr}}, "/api/v1/repos/o/r/pulls/12.diff"},
      {{{"diff_type", "diff"}}, "/api/v1/repos/o/r/pulls/12.diff"},
      {{{"diff_type", "patch"}}, "/api/v1/repos/o/r/pulls/12.patch"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.forge.script("GET", c.target, {fake_forge::raw(200, diff, {{"content-type", "text/plain"}})});
    json args = {{"owner", "o"}, {"repo", "r"}, {"index", 12}};
    // Merging an empty object leaves `diff_type` absent, while the second case sends it as an
    // explicit null, so the two ways of giving no value are tested apart.
    args.update(c.args);
    auto r = h.call("get_pull_request_diff", args);
    // On failure the error text, wrapped in angle brackets, takes the place of the diff, so the
    // mismatch message shows what went wrong.
    EXPECT_EQ(r.value_or("<" + error_text(r) + ">"), diff) << c.target;
    EXPECT_EQ(lines(h.forge), std::vector<std::string>{"GET " + c.target});
  }
}

TEST(PullDiff, BadTypeIsRefusedBeforeCredentialsAndRequests) {
  fake_forge::FakeForge forge;
  // A server whose forge client cannot even be built: the check must come first.
  auto host = support::Url::parse("ftp://127.0.0.1/");
  // A fatal assertion, because `*host` is dereferenced on the next line. Parsing has to accept the
  // ftp scheme: it is refused later, when the forge client is needed.
  ASSERT_TRUE(host.has_value());
  server::RivozudServer unusable(*host, std::string("t"), server::WritePolicy{false, false});
  // Near misses: the value is matched exactly, with no case folding or trimming, and an empty
  // string is refused, whereas null counts as not given.
  for (std::string bad : {"Diff", " diff", "", "stat"}) {
    auto r = unusable.tool_table().call(unusable, "get_pull_request_diff",
                                         {{"owner", "o"}, {"repo", "r"}, {"index", 1}, {"diff_type", bad}});
    EXPECT_EQ(error_text(r), "-32600 diff_type must be `diff` or `patch`, got `" + bad + "`");
  }
  // The counterpart to the loop: with no `diff_type` the same server gets past the argument check
  // and fails on its scheme. This shows that the refusals above really came before the client was
  // built.
  auto r = unusable.tool_table().call(unusable, "get_pull_request_diff", {{"owner", "o"}, {"repo", "r"}, {"index", 1}});
  EXPECT_EQ(error_text(r), "-32603 scheme must be http or https");
  EXPECT_TRUE(forge.requests().empty());
}

// The message in the forge's 404 record is carried into the error. A 200 whose body is not valid
// UTF-8, here a lone 0xFF byte, is an error too and is not passed on as a diff.
TEST(PullDiff, ForgeFailures) {
  struct Case {
    Answer answer;
    std::string error;
  } cases[] = {
      {fake_forge::json(404, {{"message", "no such pull"}}), "-32603 not found: no such pull"},
      {fake_forge::raw(200, "ok \xFF"), "-32603 the response from rivozud was not properly structured"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.forge.script("GET", "/api/v1/repos/o/r/pulls/1.diff", {c.answer});
    EXPECT_EQ(error_text(h.call("get_pull_request_diff", {{"owner", "o"}, {"repo", "r"}, {"index", 1}})), c.error);
  }
}

// ---- template ---------------------------------------------------------------------------

const std::vector<std::string> kCandidates = [] {
  // The order is the search order, and the tests below depend on it. Each base takes three
  // consecutive places, so an index is 3 * base + extension: `.github/PULL_REQUEST_TEMPLATE.md` is
  // base 5, extension 0, hence 15, and the last of the 24 candidates is 23.
  std::vector<std::string> out;
  for (const char* base : {".rivozud/pull_request_template", ".rivozud/PULL_REQUEST_TEMPLATE",
                           ".gitea/pull_request_template", ".gitea/PULL_REQUEST_TEMPLATE",
                           ".github/pull_request_template", ".github/PULL_REQUEST_TEMPLATE",
                           "docs/pull_request_template", "docs/PULL_REQUEST_TEMPLATE"})
    for (const char* ext : {"md", "yml", "yaml"}) out.push_back(std::string(base) + "." + ext);
  return out;
}();

// Slashes are escaped so that the whole file path travels as one URL segment: `docs/a.md` ends as
// `raw/docs%2Fa.md`. Other characters are copied unchanged, which is enough for the letters, dots
// and underscores in the candidates.
std::string raw_target(const std::string& candidate) {
  std::string escaped;
  for (char c : candidate) escaped += c == '/' ? std::string("%2F") : std::string(1, c);
  return "/api/v1/repos/o/r/raw/" + escaped;
}

// The requests of a search that stops at candidate `last` (inclusive).
std::vector<std::string> tried_up_to(std::size_t last) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i <= last && i < kCandidates.size(); ++i) out.push_back("GET " + raw_target(kCandidates[i]));
  return out;
}

// Gives `kCandidates.size()` for a name that is not listed, so a caller that uses the result as an
// index must pass a listed candidate.
std::size_t index_of(const std::string& candidate) {
  return static_cast<std::size_t>(std::find(kCandidates.begin(), kCandidates.end(), candidate) - kCandidates.begin());
}

// The winner is decided by search order, not by the order of `files`: in the third case `.yaml` is
// listed first, yet `.md` at index 0 is answered. An empty template still counts as found, and
// finding none is a successful "null", not an error.
TEST(PullTemplate, FirstCandidateFoundWins) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;  // candidate -> content
    std::string answer;                                       // the whole answer text
    std::size_t last;                                         // index of the last candidate asked
  } cases[] = {
      {{{".github/PULL_REQUEST_TEMPLATE.md", "## What\n"}}, "{\n  \"is_yaml\": false,\n  \"template\": \"## What\\n\"\n}", 15},
      {{{".gitea/pull_request_template.yml", "name: x"}, {".github/pull_request_template.md", "md"}},
       "{\n  \"is_yaml\": true,\n  \"template\": \"name: x\"\n}", 7},
      {{{".rivozud/pull_request_template.yaml", "y"}, {".rivozud/pull_request_template.md", "m"}},
       "{\n  \"is_yaml\": false,\n  \"template\": \"m\"\n}", 0},
      {{{"docs/PULL_REQUEST_TEMPLATE.yaml", ""}}, "{\n  \"is_yaml\": true,\n  \"template\": \"\"\n}", 23},
      {{}, "null", 23},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    Harness h;
    // Not found everywhere, as the forge says it: 404 with its JSON record.
    for (const auto& candidate : kCandidates)
      h.forge.script("GET", raw_target(candidate), {fake_forge::json(404, {{"message", "not found"}, {"url", "u"}})});
    // Must come after the loop that scripts 404 for every candidate, since these answers are meant
    // to take over for the files that exist.
    for (const auto& [candidate, content] : c.files)
      h.forge.script("GET", raw_target(candidate), {fake_forge::raw(200, content)});
    auto r = h.call("get_pull_request_template", {{"owner", "o"}, {"repo", "r"}});
    EXPECT_EQ(r.value_or(error_text(r)), c.answer);
    // Comparing the full request list checks both the order of the search and that nothing is
    // asked after the first hit.
    EXPECT_EQ(lines(h.forge), tried_up_to(c.last));
  }
}

// Only a 404 carrying the forge's JSON record lets the search move on. A blank 404 body does read
// as "not found", but as an error that ends the search, unlike the "null" given when all
// candidates are missing.
TEST(PullTemplate, OtherFailuresEndTheSearch) {
  struct Case {
    Answer first;  // the answer to the first candidate
    std::string error;
  } cases[] = {
      {fake_forge::json(401, {{"message", "token is required"}}), "-32603 unexpected status code 401 Unauthorized"},
      {fake_forge::json(403, {{"message", "private"}}), "-32603 unexpected status code 403 Forbidden"},
      // A proxy's HTML page, a text or an empty body is not the forge saying "not found".
      {fake_forge::raw(404, "<html>gone</html>"), "-32603 the response from rivozud was not properly structured"},
      {fake_forge::raw(404, "404 page not found"), "-32603 the response from rivozud was not properly structured"},
      {fake_forge::raw(404, ""), "-32603 not found"},
      {fake_forge::raw(404, " \r\n"), "-32603 not found"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.forge.script("GET", raw_target(kCandidates[0]), {c.first});
    // The second candidate would succeed, so a search that wrongly carried on would return a
    // template instead of the expected error.
    h.forge.script("GET", raw_target(kCandidates[1]), {fake_forge::raw(200, "would match")});
    EXPECT_EQ(error_text(h.call("get_pull_request_template", {{"owner", "o"}, {"repo", "r"}})), c.error);
    EXPECT_EQ(h.forge.requests().size(), 1u);
  }
}

// The two errors tell a wrong byte from a cut-off sequence. In the first text 0xFF follows ten
// digits, so it is at index 10; in the second, 0xE2 at index 2 opens a three-byte sequence of
// which only two bytes are there.
TEST(PullTemplate, TextMustBeUtf8) {
  struct Case {
    std::string content;
    std::string error;
  } cases[] = {
      {"0123456789\xFF rest", "-32603 invalid utf-8 sequence of 1 bytes from index 10"},
      {"ab\xE2\x82", "-32603 incomplete utf-8 byte sequence from index 2"},
  };
  for (const auto& c : cases) {
    Harness h;
    // This is candidate 0, the first one asked, so no other target needs an answer.
    h.forge.script("GET", raw_target(kCandidates[index_of(".rivozud/pull_request_template.md")]),
                   {fake_forge::raw(200, c.content)});
    EXPECT_EQ(error_text(h.call("get_pull_request_template", {{"owner", "o"}, {"repo", "r"}})), c.error);
  }
}

}  // namespace
