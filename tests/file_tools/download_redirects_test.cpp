// The download tools behind redirects and compressed answers: the token stays on the
// forge's origin, a redirect loop ends with nothing written, and the file holds the
// bytes exactly as the forge sent them.
#include "file_tools/fixture.hpp"

namespace {

using namespace file_tools;

// Serves both as the scripted route of the attachment listing and, compared with the raw target,
// as the way to tell that listing apart from the download requests.
const std::string kAssets = "/api/v1/repos/o/r/issues/7/assets";

// "hello, world\n" gzip-compressed.
const std::string kGzip(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\xd7\x51\x28\xcf\x2f\xca\x49\xe1\x02\x00\x53\x74"
    "\x24\xf4\x0d\x00\x00\x00",
    33);

// The location is sent as given, so a case can use an absolute URL, a rooted path such as "/b", or
// a relative one: "a" in answer to /a resolves to /a again, which makes the loop.
fake_forge::Answer redirect(std::string location) {
  return fake_forge::raw(302, "moved", {{"Location", std::move(location)}});
}

struct Redirected : ::testing::Test {
  ScratchDir dir;
  Harness h;
  fake_forge::FakeForge storage;  // same host, another port: another origin
  Redirected() { h.server = make_server(h.forge, true, true); }
};

TEST_F(Redirected, IssueAttachments) {
  const json args = {{"owner", "o"}, {"repo", "r"}, {"index", 7}, {"asset_id", 42}};
  // base_url() ends in a slash, so this is the path /a, the route each case scripts with its own
  // first answer.
  const json listed = json::array({{{"id", 42}, {"name", "a.bin"}, {"browser_download_url", h.forge.base_url() + "a"}}});
  struct Case {
    std::string name;
    fake_forge::Answer at_forge;
    std::string error;                      // "" for success
    std::vector<bool> token_at_forge;       // per download request to the forge
    // One entry per request, in order, so the length checks the count too. Same origin: /a then
    // /b, both with the token. Another origin: /a with it, /f without. The loop: 11 requests to
    // /a, the first and ten followed redirects, before the download fails.
    std::vector<bool> token_at_storage;
  } cases[] = {
      {"same origin", redirect("/b"), "", {true, true}, {}},
      {"another origin", redirect(storage.base_url() + "f"), "", {true}, {false}},
      {"a loop", redirect("a"), "-32603 request to Rivozud failed", std::vector<bool>(11, true), {}},
  };
  // Both servers outlive a case: their logs are cleared so that counts start at zero, and
  // scripting /a again replaces the last case's answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.forge.clear_requests();
    storage.clear_requests();
    h.forge.script("GET", kAssets, {fake_forge::json(200, listed)});
    h.forge.script("GET", "/a", {c.at_forge});
    h.forge.script("GET", "/b", {fake_forge::raw(200, "the bytes")});
    storage.script("GET", "/f", {fake_forge::raw(200, "the bytes")});
    auto r = h.call("download_issue_attachment", args);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << error_text(r);
      EXPECT_EQ(read_file(dir / "a.bin"), "the bytes");
      // Without this the emptiness check at the end of the round would fail.
      fs::remove(dir / "a.bin");
    } else {
      EXPECT_EQ(error_text(r), c.error);
    }
    // header() gives an optional, so a request without Authorization compares unequal and counts
    // as false.
    auto tokens = [](const fake_forge::FakeForge& f, bool skip_listing) {
      std::vector<bool> out;
      for (const auto& sent : f.requests())
        if (!(skip_listing && sent.target == kAssets)) out.push_back(sent.header("Authorization") == "token t0ken");
      return out;
    };
    EXPECT_EQ(tokens(h.forge, true), c.token_at_forge);
    EXPECT_EQ(tokens(storage, false), c.token_at_storage);
    // After the loop case this shows that the failed download left no file, not even a hidden one.
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

// Release attachments and archives served from storage elsewhere, gzip-encoded: the
// token stays behind and the file is the encoded bytes, not what they decode to.
TEST_F(Redirected, ReleaseDownloadsWriteTheAnswerAsSent) {
  // The asset is looked up first, and its uuid names the path /attachments/u1 the download then
  // asks for; the archive below needs no lookup.
  h.forge.script("GET", "/api/v1/repos/o/r/releases/12/assets/34", {fake_forge::json(200, {{"uuid", "u1"}})});
  h.forge.script("GET", "/attachments/u1", {redirect(storage.base_url() + "u1")});
  h.forge.script("GET", "/api/v1/repos/o/r/archive/v1.tar.gz", {redirect(storage.base_url() + "v1")});
  for (std::string path : {"/u1", "/v1"})
    storage.script("GET", path, {fake_forge::raw(200, kGzip, {{"Content-Encoding", "gzip"}})});

  auto attachment =
      h.ok("download_release_attachment", {{"owner", "o"}, {"repo", "r"}, {"release_id", 12}, {"asset_id", 34}});
  // The encoded body is 33 bytes and its decoded text 13, so a client that unpacked it would fail
  // on the count as well as the content.
  EXPECT_EQ(attachment["bytes"], kGzip.size());
  EXPECT_EQ(read_file(dir / "release-12-asset-34"), kGzip);
  auto archive = h.ok("get_release_archive", {{"owner", "o"}, {"repo", "r"}, {"archive", "v1.tar.gz"}});
  EXPECT_EQ(archive["bytes"], kGzip.size());
  EXPECT_EQ(read_file(dir / "v1.tar.gz"), kGzip);

  // The asset lookup is left out of the Accept-Encoding check because its JSON is not what lands
  // in the file.
  for (const auto& sent : h.forge.requests()) {
    EXPECT_EQ(sent.header("Authorization"), "token t0ken") << sent.target;
    if (sent.target != "/api/v1/repos/o/r/releases/12/assets/34")
      EXPECT_FALSE(sent.header("Accept-Encoding").has_value()) << sent.target;
  }
  // Fixes the count first, since the loop below would pass on an empty log.
  ASSERT_EQ(storage.requests().size(), 2u);
  for (const auto& sent : storage.requests()) {
    EXPECT_FALSE(sent.header("Authorization").has_value()) << sent.target;
    EXPECT_FALSE(sent.header("Accept-Encoding").has_value()) << sent.target;
  }
}

}  // namespace
