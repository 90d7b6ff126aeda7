// The release tools against the fake forge.
#include "file_tools/fixture.hpp"

namespace {

using namespace file_tools;

// Runs the release tools against scripted answers and checks the result, the exact request targets
// and bodies, and the files written. The fixture enables editing and deleting; tests of the gates
// replace its server with a stricter one. Recorded requests pile up across calls, so loops clear
// them before each case, while scripts stay in force until the same target is scripted again.
// Attachment downloads first read the asset's record for its uuid and then fetch an address built
// from it, whereas archives are fetched directly. Files without a `dest_path` land in the scratch
// directory that TMPDIR points to.
const std::string kReleases = "/api/v1/repos/o/r/releases";

// `name` is json so that a release can have a null name, which the search by name must step over.
json release(std::int64_t id, json name) { return {{"id", id}, {"name", std::move(name)}, {"tag_name", "v1"}}; }

// `dir` comes first so that TMPDIR is redirected before the harness is built and restored after it
// is gone.
struct Releases : ::testing::Test {
  ScratchDir dir;
  Harness h;
  // Both gates are opened, editing and deleting, because these tests need one or the other.
  Releases() { h.server = make_server(h.forge, true, true); }
};

// A filter is sent when it is present, even as false or an empty string, and left out when null.
// The argument `pre_release` becomes `pre-release` in the query, and the blank in `x y` becomes a
// plus sign.
TEST_F(Releases, ListSendsOnlyTheGivenFiltersInOrder) {
  // Scripted once for the whole loop: the bare path also answers requests that add a query.
  h.forge.script("GET", kReleases, {fake_forge::json(200, json::array({release(1, "one")}))});
  struct Case {
    json args;
    std::string query;
  } cases[] = {
      {json::object(), ""},
      {{{"draft", false}}, "?draft=false"},
      {{{"q", "x y"}, {"pre_release", true}, {"draft", true}}, "?draft=true&pre-release=true&q=x+y"},
      {{{"q", ""}, {"draft", nullptr}}, "?q="},
  };
  for (const auto& c : cases) {
    // Drops the earlier cases' requests but keeps the script above.
    h.forge.clear_requests();
    json args = {{"owner", "o"}, {"repo", "r"}};
    args.update(c.args);
    auto list = h.ok("list_releases", args);
    EXPECT_EQ(list[0]["name"], "one");
    // The scripted record has only 3 members; the rest are filled in.
    EXPECT_EQ(list[0].size(), 18u);  // every field of the forge's `Release`
    EXPECT_EQ(lines(h.forge), std::vector<std::string>{"GET " + kReleases + c.query});
  }
}

TEST_F(Releases, GetAndDeleteByTagKeepTheTagOneSegment) {
  // The slash in `feat/x` is sent as `%2F`. Sent plainly, it would split the tag into two path
  // segments and miss this script.
  h.forge.script("GET", kReleases + "/tags/feat%2Fx", {fake_forge::json(200, release(3, "x"))});
  h.forge.script("DELETE", kReleases + "/tags/feat%2Fx", {fake_forge::raw(204, "")});
  EXPECT_EQ(h.ok("get_release_by_tag", {{"owner", "o"}, {"repo", "r"}, {"tag", "feat/x"}})["id"], 3);
  // The answer gives the tag as the caller wrote it, not in its encoded form.
  EXPECT_EQ(h.ok("delete_release_by_tag", {{"owner", "o"}, {"repo", "r"}, {"tag", "feat/x"}}),
            (json{{"deleted", true}, {"tag", "feat/x"}}));
  h.forge.script("GET", kReleases + "/tags/none", {fake_forge::json(404, {{"message", "no release"}})});
  EXPECT_EQ(error_text(h.call("get_release_by_tag", {{"owner", "o"}, {"repo", "r"}, {"tag", "none"}})),
            "-32603 not found: no release");
}

// Names are matched exactly: null is skipped, ` beta` isn't trimmed and case counts. Of ids 4 and
// 5, which share a name, the earlier one wins.
TEST_F(Releases, FindReadsEveryPageThenTakesTheFirstExactName) {
  json page1 = json::array({release(1, nullptr), release(2, "Beta"), release(3, " beta")});
  json page2 = json::array({release(4, "beta"), release(5, "beta")});
  // The total of 5 is more than the 3 releases on this page, so a second page is requested; its 2
  // releases complete the count.
  h.forge.script("GET", kReleases, {fake_forge::json(200, page1, {{"x-total-count", "5"}})});
  h.forge.script("GET", kReleases + "?page=2", {fake_forge::json(200, page2, {{"x-total-count", "5"}})});
  EXPECT_EQ(h.ok("find_release", {{"owner", "o"}, {"repo", "r"}, {"name", "Beta"}})["id"], 2);
  // Page 2 is read although `Beta` was already on page 1. This must be checked before the next
  // search, which adds its own requests to the record.
  EXPECT_EQ(lines(h.forge), (std::vector<std::string>{"GET " + kReleases, "GET " + kReleases + "?page=2"}));
  EXPECT_EQ(h.ok("find_release", {{"owner", "o"}, {"repo", "r"}, {"name", "beta"}})["id"], 4);
  EXPECT_EQ(error_text(h.call("find_release", {{"owner", "o"}, {"repo", "r"}, {"name", "BETA"}})),
            "-32603 could not find release BETA");

  // Replaces the first page with one lacking the total count. The call then fails even though the
  // wanted name is on that page.
  h.forge.script("GET", kReleases, {fake_forge::json(200, page1)});
  EXPECT_EQ(error_text(h.call("find_release", {{"owner", "o"}, {"repo", "r"}, {"name", "Beta"}})),
            "-32603 the response from rivozud was not properly structured");
}

TEST_F(Releases, CreateAndEditSendEverySevenMembers) {
  h.forge.script("POST", kReleases, {fake_forge::json(201, release(9, "n"))});
  // A negative id goes into the path as it stands; the tool doesn't check its range.
  h.forge.script("PATCH", kReleases + "/-3", {fake_forge::json(200, release(9, "n"))});
  // What an edit with no fields sends: each member is present and null, none left out.
  json nulls = {{"body", nullptr},       {"draft", nullptr},    {"hide_archive_links", nullptr},
                {"name", nullptr},       {"prerelease", nullptr}, {"tag_name", nullptr},
                {"target_commitish", nullptr}};
  h.ok("create_release", {{"owner", "o"}, {"repo", "r"}, {"tag_name", ""}, {"draft", false}, {"pre_release", true}});
  h.ok("edit_release", {{"owner", "o"}, {"repo", "r"}, {"id", -3}});
  json created = nulls;
  created.update(json{{"tag_name", ""}, {"draft", false}});
  auto sent = h.forge.requests();
  ASSERT_EQ(sent.size(), 2u);
  // Compared as text to pin the member order and the absence of blanks. The empty tag is sent as
  // an empty string, distinct from null.
  EXPECT_EQ(sent[0].body, R"({"body":null,"draft":false,"hide_archive_links":null,"name":null,"prerelease":null,"tag_name":"","target_commitish":null})");
  EXPECT_EQ(json::parse(sent[1].body), nulls);
  EXPECT_EQ(sent[1].target, kReleases + "/-3");
}

TEST_F(Releases, DeleteAnswersAndTheTierGate) {
  h.forge.script("DELETE", kReleases + "/42", {fake_forge::raw(204, "")});
  EXPECT_EQ(h.ok("delete_release", {{"owner", "o"}, {"repo", "r"}, {"id", 42}}), (json{{"deleted", true}, {"id", 42}}));
  // Success is the 204 alone; a 200, though in the success range, is reported as unexpected.
  h.forge.script("DELETE", kReleases + "/43", {fake_forge::raw(200, "")});
  EXPECT_EQ(error_text(h.call("delete_release", {{"owner", "o"}, {"repo", "r"}, {"id", 43}})),
            "-32603 unexpected status code 200 OK");
  // Two ids are in this path, and 5 and 7 differ so that swapping them would miss the script.
  h.forge.script("DELETE", kReleases + "/5/assets/7", {fake_forge::raw(204, "")});
  auto r = h.call("delete_release_attachment", {{"owner", "o"}, {"repo", "r"}, {"release_id", 5}, {"asset_id", 7}});
  EXPECT_EQ(r.value_or(""), "{\n  \"asset_id\": 7,\n  \"deleted\": true,\n  \"release_id\": 5\n}");

  h.server = make_server(h.forge, true, false);
  // The deletions above are on record and would spoil the emptiness check below.
  h.forge.clear_requests();
  // One argument object holds what any of the three tools needs, so a refusal can't be due to a
  // missing argument.
  for (std::string tool : {"delete_release", "delete_release_by_tag", "delete_release_attachment"})
    EXPECT_EQ(h.call(tool, {{"owner", "o"}, {"repo", "r"}, {"id", 1}, {"tag", "t"}, {"release_id", 1}, {"asset_id", 1}})
                  .error()
                  .message,
              std::string(server::kDeleteRefusal));
  EXPECT_TRUE(h.forge.requests().empty());
}

// The whole archive name is encoded as one segment of the request, but the file is named after its
// last part: `refs/v1.zip` is requested as `refs%2Fv1.zip` and saved as `v1.zip`. With an empty
// last part, as for `/`, the name is made from owner and repository.
TEST_F(Releases, ArchiveIsStreamedToItsDefaultName) {
  struct Case {
    std::string archive, target, file;
  } cases[] = {{"v1.0.0.zip", "/api/v1/repos/o/r/archive/v1.0.0.zip", "v1.0.0.zip"},
               {"refs/v1.zip", "/api/v1/repos/o/r/archive/refs%2Fv1.zip", "v1.zip"},
               {"", "/api/v1/repos/o/r/archive/", "o-r-archive"},
               {"/", "/api/v1/repos/o/r/archive/%2F", "o-r-archive"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    h.forge.clear_requests();
    h.forge.script("GET", c.target, {fake_forge::generated(200, 200000)});
    auto answer = h.ok("get_release_archive", {{"owner", "o"}, {"repo", "r"}, {"archive", c.archive}});
    EXPECT_EQ(answer, (json{{"bytes", 200000}, {"filename", c.file}, {"path", (dir / c.file).string()}}));
    // The full contents are compared, so a lost or repeated chunk shows. The last case reuses the
    // third's file, which must end up with 200000 bytes, not twice that.
    EXPECT_EQ(read_file(dir / c.file), fake_forge::generated_bytes(0, 200000));
    EXPECT_EQ(lines(h.forge), std::vector<std::string>{"GET " + c.target});
  }
}

TEST_F(Releases, AFailedArchiveLeavesTheTargetAlone) {
  auto target = dir / "keep.zip";
  // Gives the destination contents to lose: opening it for writing before the status is known
  // would empty it.
  write_file(target, "old");
  h.forge.script("GET", "/api/v1/repos/o/r/archive/v.zip", {fake_forge::json(404, {{"message", "no archive"}})});
  auto r = h.call("get_release_archive", {{"owner", "o"}, {"repo", "r"}, {"archive", "v.zip"}, {"dest_path", target.string()}});
  EXPECT_EQ(error_text(r), "-32603 not found: no archive");
  EXPECT_EQ(read_file(target), "old");
  // No temporary file may be left beside the target either.
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"keep.zip"});
}

TEST_F(Releases, AttachmentDownloadUsesTheUuidOnTheForgesBase) {
  // A base URL with a path: the REST API drops it, the attachment address keeps it.
  h.server = server::RivozudServer(*support::Url::parse(h.forge.base_url() + "forge/"), std::string("t0ken"), {});
  // The record's name `app.bin` is a decoy, as the saved file is named after the two ids. The
  // blank in the uuid must be sent as `%20`.
  h.forge.script("GET", kReleases + "/12/assets/34", {fake_forge::json(200, {{"id", 34}, {"uuid", "u 1"}, {"name", "app.bin"}})});
  h.forge.script("GET", "/forge/attachments/u%201", {fake_forge::raw(200, "payload")});
  auto answer = h.ok("download_release_attachment", {{"owner", "o"}, {"repo", "r"}, {"release_id", 12}, {"asset_id", 34}});
  EXPECT_EQ(answer, (json{{"bytes", 7}, {"filename", "release-12-asset-34"}, {"path", (dir / "release-12-asset-34").string()}}));
  EXPECT_EQ(read_file(dir / "release-12-asset-34"), "payload");
  auto sent = h.forge.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].target, "/forge/attachments/u%201");
  // The address is on the forge's own origin, so the token goes along.
  EXPECT_EQ(sent[1].header("Authorization"), "token t0ken");
}

TEST_F(Releases, AttachmentDownloadFailuresWriteNothing) {
  const std::string address = h.forge.base_url() + "attachments/u1";
  struct Case {
    std::string name;
    fake_forge::Answer record, download;
    std::string error;
    // Tells where the call stopped: 1 means that the record was rejected, 2 that the file's
    // address was requested too.
    std::size_t requests;
  } cases[] = {
      {"no such asset", fake_forge::json(404, {{"message", "asset"}}), fake_forge::raw(200, "x"),
       "-32603 not found: asset", 1},
      {"no uuid", fake_forge::json(200, {{"id", 34}}), fake_forge::raw(200, "x"), "-32603 attachment 34 has no uuid", 1},
      // Neither the attachments path itself nor a path a dot segment resolves to is fetched.
      {"an empty uuid", fake_forge::json(200, {{"uuid", ""}}), fake_forge::raw(200, "x"),
       "-32603 attachment uuid is empty and not usable", 1},
      {"a dot uuid", fake_forge::json(200, {{"uuid", ".."}}), fake_forge::raw(200, "x"),
       "-32603 attachment uuid `..` is not usable", 1},
      {"404 at the address", fake_forge::json(200, {{"uuid", "u1"}}), fake_forge::raw(404, ""),
       "-32603 attachment not found at " + address, 2},
      {"500 at the address", fake_forge::json(200, {{"uuid", "u1"}}), fake_forge::raw(500, ""),
       "-32603 Rivozud returned 500 Internal Server Error downloading attachment from " + address, 2},
      {"a status without a phrase", fake_forge::json(200, {{"uuid", "u1"}}), fake_forge::raw(599, ""),
       "-32603 Rivozud returned 599 <unknown status code> downloading attachment from " + address, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.forge.clear_requests();
    h.forge.script("GET", kReleases + "/12/assets/34", {c.record});
    // Scripted even for cases that must not get here, so a stray fetch would succeed and show up
    // in the count.
    h.forge.script("GET", "/attachments/u1", {c.download});
    EXPECT_EQ(error_text(h.call("download_release_attachment",
                                {{"owner", "o"}, {"repo", "r"}, {"release_id", 12}, {"asset_id", 34}})),
              c.error);
    EXPECT_EQ(h.forge.requests().size(), c.requests);
  }
  // One check after the loop covers all cases, since a file left by any of them would still be
  // there.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// The name defaults to the file's own, while an explicit empty name is sent as empty. A file of
// zero bytes is a valid upload and still produces a complete multipart body.
TEST_F(Releases, AttachmentUploadReadsTheFileFirst) {
  write_file(dir / "app.tar.gz", "tarball");
  write_file(dir / "empty", "");
  struct Case {
    json args;
    std::string query, bytes;
  } cases[] = {
      {{{"file_path", (dir / "app.tar.gz").string()}}, "?name=app.tar.gz", "tarball"},
      {{{"file_path", (dir / "app.tar.gz").string()}, {"name", ""}}, "?name=", "tarball"},
      {{{"file_path", (dir / "empty").string()}, {"name", "e"}}, "?name=e", ""},
  };
  for (const auto& c : cases) {
    h.forge.clear_requests();
    h.forge.script("POST", kReleases + "/3/assets", {fake_forge::json(201, {{"id", 8}})});
    json args = {{"owner", "o"}, {"repo", "r"}, {"id", 3}};
    args.update(c.args);
    EXPECT_EQ(h.ok("create_release_attachment", args)["id"], 8);
    auto sent = h.forge.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, kReleases + "/3/assets" + c.query);
    EXPECT_EQ(sent[0].body, expected_upload(sent[0], c.bytes));
  }

  // An unreadable file is refused without reading credentials (the server has none to
  // read here: no token, and HOME points nowhere).
  h.forge.clear_requests();
  std::string missing = (dir / "missing").string();
  auto r = h.call("create_release_attachment", {{"owner", "o"}, {"repo", "r"}, {"id", 3}, {"file_path", missing}});
  EXPECT_EQ(error_text(r), "-32600 cannot read " + missing + ": No such file or directory (os error 2)");
  // With editing off, the same missing path gives the gate's refusal, so the gate is checked
  // before the file is read.
  h.server = make_server(h.forge, false, true);
  r = h.call("create_release_attachment", {{"owner", "o"}, {"repo", "r"}, {"id", 3}, {"file_path", missing}});
  EXPECT_EQ(r.error().message, std::string(server::kEditRefusal));
  EXPECT_TRUE(h.forge.requests().empty());
}

TEST_F(Releases, LocalPathsAreRefusedOverHttp) {
  h.server.refuse_local_files();
  // The file is there, so the refusal isn't a failed read.
  write_file(dir / "f", "x");
  EXPECT_EQ(error_text(h.call("create_release_attachment",
                              {{"owner", "o"}, {"repo", "r"}, {"id", 3}, {"file_path", (dir / "f").string()}})),
            "-32600 `file_path` names a file on the server's filesystem and is refused over the HTTP transport; "
            "release attachments can be uploaded only over the stdio transport");
  // The arguments cover both tools, each finding its own among them. Only the code is compared
  // here, and the tool's name is printed on a mismatch.
  for (std::string tool : {"get_release_archive", "download_release_attachment"}) {
    auto r = h.call(tool, {{"owner", "o"}, {"repo", "r"}, {"archive", "a.zip"}, {"release_id", 1}, {"asset_id", 1},
                           {"dest_path", (dir / "out").string()}});
    EXPECT_EQ(r.error().code, -32600) << tool;
  }
  EXPECT_TRUE(h.forge.requests().empty());
  // Without `dest_path` the download still goes to the temporary directory.
  h.forge.script("GET", "/api/v1/repos/o/r/archive/a.zip", {fake_forge::raw(200, "zip")});
  EXPECT_EQ(h.ok("get_release_archive", {{"owner", "o"}, {"repo", "r"}, {"archive", "a.zip"}})["bytes"], 3);
}

}  // namespace
