// The issue attachment tools against the fake forge.
#include "file_tools/fixture.hpp"

namespace {

using namespace file_tools;

// Scripts a fake forge with answers for attachments on issue 7 of o/r, calls the tools by name,
// and checks the text they return, the requests the forge recorded and the files left on disk. A
// target is scripted before the call that reaches it. Downloads take two steps: the listing under
// this path supplies a record's URL, and that URL is then fetched. The download fixture redirects
// TMPDIR, so a file without a `dest_path` lands in its scratch directory. Faulty arguments answer
// code -32600, failures on the forge's side -32603.
const std::string kAssets = "/api/v1/repos/o/r/issues/7/assets";

// `name` and `url` are json so that a test can pass null for them. The size stays 3 whatever the
// download serves, so a byte count in an answer can't have come from the listing.
json attachment(std::int64_t id, json name, json url) {
  return {{"id", id}, {"name", std::move(name)}, {"size", 3}, {"browser_download_url", std::move(url)}};
}

TEST(ListIssueAttachments, AnswersTheForgeRecords) {
  Harness h;
  // The second record has only an id and an unknown member, which shows both the filling in of
  // absent fields and the dropping of foreign ones.
  h.forge.script("GET", kAssets, {fake_forge::json(200, json::array({attachment(1, "a.png", "http://x/a"),
                                                                     {{"id", 2}, {"extra", true}}}))});
  auto r = h.call("list_issue_attachments", {{"owner", "o"}, {"repo", "r"}, {"index", 7}});
  ASSERT_TRUE(r.has_value()) << error_text(r);
  auto list = json::parse(*r);
  // Asserted, because `list[1]` below must exist.
  ASSERT_EQ(list.size(), 2u);
  // The forge's `Attachment` fields, in its order; unknown ones dropped.
  EXPECT_EQ(list[1], (json{{"browser_download_url", nullptr}, {"created_at", nullptr}, {"download_count", nullptr},
                           {"id", 2}, {"name", nullptr}, {"size", nullptr}, {"type", nullptr}, {"uuid", nullptr}}));
  // Compared as raw text, since parsing would hide the two-space indent and the member order that
  // callers see.
  EXPECT_TRUE(r->starts_with("[\n  {\n    \"browser_download_url\": \"http://x/a\""));
  EXPECT_EQ(lines(h.forge), std::vector<std::string>{"GET " + kAssets});
}

TEST(AddIssueAttachment, UploadsTheBytesAsOneMultipartPart) {
  ScratchDir dir;
  // The explicit length keeps the trailing NUL; built from the literal alone, the string would
  // stop after 4 bytes. An upload that treats its bytes as a C string fails here.
  write_file(dir / "shot.png", std::string("\x89PNG\0", 5));
  struct Case {
    std::string name;
    json args;
    // The name is form-encoded in the query, so `n v` becomes `?name=n+v`.
    std::string target;  // after the assets path
    std::string bytes;
  } cases[] = {
      {"content with filename", {{"content", " YWJj\n"}, {"filename", "x.txt"}}, "?name=x.txt", "abc"},
      {"name wins over filename", {{"content", "YWJj"}, {"filename", "x.txt"}, {"name", "n v"}}, "?name=n+v", "abc"},
      {"name without filename", {{"content", "YWJj"}, {"name", "n"}}, "?name=n", "abc"},
      {"empty content is zero bytes", {{"content", ""}, {"filename", "e"}}, "?name=e", ""},
      {"empty name is sent empty", {{"content", "YWJj"}, {"filename", "x"}, {"name", ""}}, "?name=", "abc"},
      {"a file is named after its path, not filename",
       {{"file_path", (dir / "shot.png").string()}, {"filename", "ignored.txt"}}, "?name=shot.png",
       std::string("\x89PNG\0", 5)},
      {"content null counts as absent", {{"file_path", (dir / "shot.png").string()}, {"content", nullptr}},
       "?name=shot.png", std::string("\x89PNG\0", 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh forge for each case keeps the request count below at one.
    Harness h;
    h.forge.script("POST", kAssets, {fake_forge::json(201, {{"id", 5}, {"name", "x"}})});
    json args = {{"owner", "o"}, {"repo", "r"}, {"index", 7}};
    // Merges the case's members over the common ones; a null stays in the arguments as null, which
    // is how the absent-by-null case reaches the tool.
    args.update(c.args);
    EXPECT_EQ(h.ok("add_issue_attachment", args)["id"], 5);
    auto sent = h.forge.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method + " " + sent[0].target, "POST " + kAssets + c.target);
    // The boundary is read back from the recorded request, as it isn't known beforehand. The
    // part's own filename is the constant `file`; the attachment's name travels in the query
    // alone.
    EXPECT_EQ(sent[0].body, expected_upload(sent[0], c.bytes));
    EXPECT_EQ(sent[0].header("Authorization"), "token t0ken");
  }
}

// Several cases carry two faults at once, and the expected error tells which check runs first.
// With both sources given, the missing file is never reported, so the exclusivity check precedes
// the read; `YWI` without a filename reports the base64 fault, so decoding precedes the name
// check.
TEST(AddIssueAttachment, RefusalsComeInOrderAndBeforeAnyRequest) {
  ScratchDir dir;
  // Lies in a fresh directory and is never created, so opening it fails with error 2.
  const std::string missing = (dir / "missing.bin").string();
  struct Case {
    std::string name;
    json args;
    std::string error;
  } cases[] = {
      {"both, even with empty content", {{"file_path", missing}, {"content", ""}},
       "-32600 provide exactly one of `file_path` or `content`, not both"},
      {"neither", {{"file_path", nullptr}, {"filename", "x"}},
       "-32600 provide either `file_path` or `content` (with `filename`)"},
      {"unreadable file", {{"file_path", missing}},
       "-32600 cannot read " + missing + ": No such file or directory (os error 2)"},
      {"bad base64 wins over the missing filename", {{"content", "YWI"}},
       "-32600 `content` is not valid base64: invalid length"},
      {"no name for content", {{"content", "YWJj"}}, "-32600 `filename` is required with `content`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    json args = {{"owner", "o"}, {"repo", "r"}, {"index", 7}};
    args.update(c.args);
    EXPECT_EQ(error_text(h.call("add_issue_attachment", args)), c.error);
    // A refused call must not have touched the forge, not even to look something up.
    EXPECT_TRUE(h.forge.requests().empty());
  }
  // The tier gate comes first.
  Harness closed;
  // The flags of `make_server` are editing, then deleting. This call also lacks both `file_path`
  // and `content`, yet the edit refusal is what comes back.
  closed.server = make_server(closed.forge, false, true);
  EXPECT_EQ(closed.call("add_issue_attachment", {{"owner", "o"}, {"repo", "r"}, {"index", 7}}).error().message,
            std::string(server::kEditRefusal));
}

TEST(AddIssueAttachment, ForgeRefusalIsAnInternalError) {
  Harness h;
  // A refusal by the forge keeps its status and message in the error, under -32603 instead of the
  // -32600 used for bad arguments.
  h.forge.script("POST", kAssets, {fake_forge::json(413, {{"message", "too big"}})});
  auto r = h.call("add_issue_attachment",
                  {{"owner", "o"}, {"repo", "r"}, {"index", 7}, {"content", "YWJj"}, {"filename", "x"}});
  EXPECT_EQ(error_text(r), "-32603 status code 413: too big");
}

TEST(DeleteIssueAttachment, AnswersTheOutcomeObject) {
  Harness h;
  // Editing is off and deleting on, so the success below shows that the delete gate doesn't depend
  // on the edit gate.
  h.server = make_server(h.forge, false, true);
  h.forge.script("DELETE", kAssets + "/42", {fake_forge::raw(204, "")});
  auto r = h.call("delete_issue_attachment", {{"owner", "o"}, {"repo", "r"}, {"index", 7}, {"asset_id", 42}});
  // The 204 has no body, so the object is built from the call's own arguments. `value_or` turns a
  // failed call into a plain mismatch instead of reading a value that isn't there.
  EXPECT_EQ(r.value_or(""), "{\n  \"asset_id\": 42,\n  \"deleted\": true,\n  \"index\": 7\n}");
  EXPECT_EQ(lines(h.forge), std::vector<std::string>{"DELETE " + kAssets + "/42"});

  h.forge.script("DELETE", kAssets + "/43", {fake_forge::json(404, {{"message", "gone"}})});
  EXPECT_EQ(error_text(h.call("delete_issue_attachment",
                              {{"owner", "o"}, {"repo", "r"}, {"index", 7}, {"asset_id", 43}})),
            "-32603 api error: gone");

  Harness closed;  // editing allowed, deleting not
  EXPECT_EQ(closed.call("delete_issue_attachment", {{"owner", "o"}, {"repo", "r"}, {"index", 7}, {"asset_id", 1}})
                .error()
                .message,
            std::string(server::kDeleteRefusal));
}

// `dir` is declared before `h` so that TMPDIR is already redirected when the harness is built, and
// is restored only after the harness is gone.
struct Download : ::testing::Test {
  ScratchDir dir;
  Harness h;
  // Has no `dest_path`, so a download using these arguments picks its own file name in TMPDIR.
  json args = {{"owner", "o"}, {"repo", "r"}, {"index", 7}, {"asset_id", 42}};
  // The base URL ends in a slash, so `path` is passed without one: `url("a")` is requested as
  // `/a`.
  std::string url(std::string_view path) const { return h.forge.base_url() + std::string(path); }
};

TEST_F(Download, FindsTheAttachmentAndWritesItsBytesWithTheToken) {
  // The wanted id is second in the list, so taking the first record would fetch
  // `/attachments/one`, which has no script.
  h.forge.script("GET", kAssets,
                 {fake_forge::json(200, json::array({attachment(41, "first.bin", url("attachments/one")),
                                                     attachment(42, "dir/second.bin", url("attachments/two"))}))});
  h.forge.script("GET", "/attachments/two", {fake_forge::raw(200, "second bytes")});
  auto answer = h.ok("download_issue_attachment", args);
  // The 12 counts the bytes of `second bytes`, not the listed size of 3. The folder in the listed
  // name is cut off.
  EXPECT_EQ(answer, (json{{"bytes", 12}, {"filename", "second.bin"}, {"path", (dir / "second.bin").string()}}));
  EXPECT_EQ(read_file(dir / "second.bin"), "second bytes");
  auto sent = h.forge.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].target, "/attachments/two");
  EXPECT_EQ(sent[1].header("Authorization"), "token t0ken");
  // Only the start is compared; the text after the parenthesis is left open.
  EXPECT_TRUE(sent[1].header("User-Agent").value_or("").starts_with("pallo-client/0.8.1 ("));
}

TEST_F(Download, TheTokenGoesOnlyToTheForgesOwnOrigin) {
  // A different port makes a different origin, even on the same host.
  fake_forge::FakeForge elsewhere;  // same host, another port
  h.forge.script("GET", kAssets, {fake_forge::json(200, json::array({attachment(42, "x", elsewhere.base_url() + "f")}))});
  elsewhere.script("GET", "/f", {fake_forge::raw(200, "data")});
  h.ok("download_issue_attachment", args);
  auto sent = elsewhere.requests();
  ASSERT_EQ(sent.size(), 1u);
  // The download succeeds and only the header is missing: a foreign address is fetched without the
  // token, not refused.
  EXPECT_FALSE(sent[0].header("Authorization").has_value());
}

// The listed name is cut to its last segment, and that segment is used if it can serve as a file
// name; otherwise the name is built from the issue and asset ids. The 255 limit applies to the
// segment: `d/` plus 255 letters is 257 long and still keeps its 255 letters.
TEST_F(Download, DefaultFileNames) {
  struct Case {
    json name;
    std::string file;
  } cases[] = {{nullptr, "issue-7-asset-42"},
               {"../x.bin", "x.bin"},
               {"/tmp/y/x.bin", "x.bin"},
               {"dir/", "issue-7-asset-42"},
               {"..", "issue-7-asset-42"},
               {std::string("ok\0name", 7), "issue-7-asset-42"},
               {"tab\tname", "issue-7-asset-42"},
               {"del\x7f", "issue-7-asset-42"},
               {"d/" + std::string(255, 'n'), std::string(255, 'n')},
               // Longer than a file name can be, or holding a C1 control character.
               {std::string(256, 'n'), "issue-7-asset-42"},
               {"d/" + std::string(257, 'n'), "issue-7-asset-42"},
               {"next\u0085line", "issue-7-asset-42"},
               {"csi\u009b", "issue-7-asset-42"}};
  for (const auto& c : cases) {
    // `dump` escapes control characters, so the trace stays readable.
    SCOPED_TRACE(c.name.dump());
    h.forge.script("GET", kAssets, {fake_forge::json(200, json::array({attachment(42, c.name, url("a"))}))});
    h.forge.script("GET", "/a", {fake_forge::raw(200, "z")});
    // The answer names the file written.
    EXPECT_EQ(h.ok("download_issue_attachment", args),
              (json{{"bytes", 1}, {"filename", c.file}, {"path", (dir / c.file).string()}}));
    EXPECT_EQ(read_file(dir / c.file), "z");
  }
  // Thirteen downloads share three names, so a repeated name is reused and not numbered. The exact
  // list also shows that no partial or temporary file stays behind.
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"issue-7-asset-42", std::string(255, 'n'), "x.bin"}));
}

TEST_F(Download, Failures) {
  struct Case {
    std::string name;
    json listed;
    // The first two cases fail on the listing, so their download answer is only a filler.
    fake_forge::Answer download;
    std::string error;
  } cases[] = {
      {"no such id", json::array({attachment(41, "x", url("a"))}), fake_forge::raw(200, ""),
       "-32600 no attachment with id 42 on issue #7"},
      {"no url", json::array({attachment(42, "x", nullptr)}), fake_forge::raw(200, ""),
       "-32603 attachment 42 has no download url"},
      {"404", json::array({attachment(42, "x", url("a"))}), fake_forge::raw(404, "nope"),
       "-32603 attachment not found at " + url("a")},
      {"500", json::array({attachment(42, "x", url("a"))}), fake_forge::raw(500, "boom"),
       "-32603 Rivozud returned 500 Internal Server Error downloading attachment from " + url("a")},
      {"a redirect without a location", json::array({attachment(42, "x", url("a"))}), fake_forge::raw(302, ""),
       "-32603 Rivozud returned 302 Found downloading attachment from " + url("a")},
  };
  // Into the temporary directory, and into missing folders: made before the listing,
  // they stay after the failure, with no file in them.
  const json dests[] = {nullptr, (dir / "new/sub/x.bin").string()};
  // The first round with a destination creates the folders; later rounds run with them already
  // there and must give the same errors.
  for (const auto& c : cases) {
    for (const auto& dest : dests) {
      SCOPED_TRACE(c.name + " " + dest.dump());
      h.forge.script("GET", kAssets, {fake_forge::json(200, c.listed)});
      h.forge.script("GET", "/a", {c.download});
      // Copied, so that a `dest_path` set here doesn't leak into the next round.
      json call = args;
      if (!dest.is_null()) call["dest_path"] = dest;
      EXPECT_EQ(error_text(h.call("download_issue_attachment", call)), c.error);
    }
  }
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"new"});
  EXPECT_EQ(entries(dir / "new"), std::vector<std::string>{"sub"});
  EXPECT_TRUE(fs::is_empty(dir / "new/sub"));
  // A 404 for the listing reads as an API error, unlike the 404 for the file itself, which names
  // the address.
  h.forge.script("GET", kAssets, {fake_forge::json(404, {{"message", "no issue"}})});
  EXPECT_EQ(error_text(h.call("download_issue_attachment", args)), "-32603 api error: no issue");
}

TEST_F(Download, AnonymousWithoutALogin) {
  // No token and an empty credential store: the listing and the download carry no token.
  ScratchDir home;
  const char* old_home = std::getenv("HOME");
  // Copied at once, because `setenv` may invalidate the pointer that `getenv` returned.
  std::string saved = old_home ? old_home : "";
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  // Built by hand, after HOME has changed, with no token passed in.
  server::RivozudServer anonymous(*support::Url::parse(h.forge.base_url()), std::nullopt, {});
  h.forge.script("GET", kAssets, {fake_forge::json(200, json::array({attachment(42, "x", url("a"))}))});
  h.forge.script("GET", "/a", {fake_forge::raw(200, "z")});
  // HOME is put back before the assertion, which would leave the test on failure. The file lands
  // in `home`, whose constructor took over TMPDIR.
  auto r = anonymous.tool_table().call(anonymous, "download_issue_attachment", args);
  ::setenv("HOME", saved.c_str(), 1);
  ASSERT_TRUE(r.has_value()) << error_text(r);
  for (const auto& sent : h.forge.requests()) EXPECT_FALSE(sent.header("Authorization").has_value()) << sent.target;
}

TEST(FilePathsOverHttp, AreRefusedBeforeAnyRequest) {
  ScratchDir dir;
  // The file exists and is readable, so the refusal can only come from the transport rule.
  write_file(dir / "f", "x");
  Harness h;
  h.server.refuse_local_files();
  auto add = h.call("add_issue_attachment", {{"owner", "o"}, {"repo", "r"}, {"index", 7}, {"file_path", (dir / "f").string()}});
  EXPECT_EQ(error_text(add),
            "-32600 `file_path` names a file on the server's filesystem and is refused over the HTTP transport; send "
            "the file's bytes as base64 in `content` with `filename` instead");
  auto download = h.call("download_issue_attachment",
                         {{"owner", "o"}, {"repo", "r"}, {"index", 7}, {"asset_id", 1}, {"dest_path", (dir / "g").string()}});
  EXPECT_EQ(error_text(download),
            "-32600 `dest_path` names a file on the server's filesystem and is refused over the HTTP transport; omit "
            "`dest_path` to have the download written to a temporary file on the server");
  // Checked after both calls: neither the upload nor the download got as far as the forge.
  EXPECT_TRUE(h.forge.requests().empty());

  // `content` still works.
  h.forge.script("POST", kAssets, {fake_forge::json(201, {{"id", 5}})});
  EXPECT_EQ(h.ok("add_issue_attachment", {{"owner", "o"}, {"repo", "r"}, {"index", 7}, {"content", "YWJj"}, {"filename", "a"}})["id"], 5);
}

}  // namespace
