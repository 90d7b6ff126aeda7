// SSH and GPG keys of the authenticated user: listings of every page, lookups, upload
// and verification bodies, deletions and the verification token.
#include "user_tools/fixture.hpp"

namespace {

using namespace user_tools;

// Checks the SSH and GPG key tools: what they send, how they decode the forge's records and which
// statuses they accept. The listings collect pages up to `x-total-count`, with `keys` supplying
// consecutive records; lookups and deletions put the id into the path; uploads and verification
// post a JSON body that is compared as text. Deletions run on servers with only the delete tier
// open, the other tests on a Harness. The verification token differs from the rest, as its
// response is taken as plain text.
json keys(int from, int to) { return numbered(from, to, "title", "k"); }

// The listings take no arguments. The `page` and `fingerprint` given here must neither cause an
// error nor show up in the requests, which still start at the first page.
TEST(KeyListings, CollectEveryPageAndIgnoreArguments) {
  struct Case {
    const char* tool;
    std::string path;
  } cases[] = {{"list_my_ssh_keys", "/api/v1/user/keys"}, {"list_my_gpg_keys", "/api/v1/user/gpg_keys"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    Harness h;
    // 30 and 15 records reach this total, so the second page is the last one requested.
    const fake_forge::Headers total{{"x-total-count", "45"}};
    h.forge.script("GET", c.path, {fake_forge::json(200, keys(1, 30), total)});
    h.forge.script("GET", c.path + "?page=2", {fake_forge::json(200, keys(31, 45), total)});
    auto got = h.ok(c.tool, {{"page", 3}, {"fingerprint", "SHA256:x"}});
    ASSERT_EQ(got.size(), 45u);
    // The last record has id 45 only if the second page was appended after the first.
    EXPECT_EQ(got[44]["id"], 45);
    EXPECT_EQ(lines(h.forge), (std::vector<std::string>{"GET " + c.path, "GET " + c.path + "?page=2"}));
  }
}

// A total of zero with an empty list is a valid end. Without the header the call fails, even
// though the body holds two well-formed keys, because the listing cannot know whether it is
// complete.
TEST(KeyListings, EmptyAndMissingTotal) {
  Harness h;
  h.forge.script("GET", "/api/v1/user/gpg_keys", {fake_forge::json(200, json::array(), {{"x-total-count", "0"}})});
  h.forge.script("GET", "/api/v1/user/keys", {fake_forge::json(200, keys(1, 2))});
  EXPECT_EQ(h.call("list_my_gpg_keys", json::object()).value_or("<error>"), "[]");
  EXPECT_EQ(error_text(h.call("list_my_ssh_keys", json::object())),
            "-32603 the response from rivozud was not properly structured");
  // One request for each listing: neither goes on to a second page.
  EXPECT_EQ(h.forge.requests().size(), 2u);
}

// A negative id is passed on to the path unchanged and the forge decides about it. Id 12 exists as
// a GPG key and not as an SSH key, which shows that each lookup uses its own path.
TEST(KeyLookups, ByIdAsOnePathSegment) {
  Harness h;
  h.forge.script("GET", "/api/v1/user/keys/-5", {fake_forge::json(200, {{"id", -5}, {"key", "ssh-ed25519 AAAA"}})});
  h.forge.script("GET", "/api/v1/user/gpg_keys/12", {fake_forge::json(200, {{"id", 12}, {"key_id", "ABCD"}})});
  h.forge.script("GET", "/api/v1/user/keys/12", {fake_forge::json(404, {{"message", "key does not exist"}})});
  auto ssh = h.ok("get_ssh_key", {{"id", -5}});
  EXPECT_EQ(ssh["key"], "ssh-ed25519 AAAA");
  // A field missing from the forge's record appears as null in the answer.
  EXPECT_TRUE(ssh["fingerprint"].is_null());
  auto gpg = h.ok("get_gpg_key", {{"id", 12}});
  EXPECT_EQ(gpg["key_id"], "ABCD");
  EXPECT_TRUE(gpg["subkeys"].is_null());
  EXPECT_EQ(error_text(h.call("get_ssh_key", {{"id", 12}})), "-32603 not found: key does not exist");
}

// Optional members that were not given are sent as null, not left out, and members stand in
// alphabetical order. Values go out untouched: the spaces around the first key survive.
TEST(KeyUploads, BodiesCarryEveryMember) {
  struct Case {
    const char* tool;
    json args;
    std::string path;
    // In the raw strings `\n` is a backslash and a letter, which is how JSON writes the line feed
    // of the argument.
    std::string body;  // compact, byte for byte
  } cases[] = {
      {"upload_ssh_key", {{"title", "laptop"}, {"key", " ssh-ed25519 AAAA x "}}, "/api/v1/user/keys",
       R"({"key":" ssh-ed25519 AAAA x ","read_only":null,"title":"laptop"})"},
      {"upload_ssh_key", {{"title", "t"}, {"key", "k"}, {"read_only", false}}, "/api/v1/user/keys",
       R"({"key":"k","read_only":false,"title":"t"})"},
      {"upload_gpg_key", {{"armored_public_key", "-----BEGIN-----\n"}}, "/api/v1/user/gpg_keys",
       R"({"armored_public_key":"-----BEGIN-----\n","armored_signature":null})"},
      {"upload_gpg_key", {{"armored_public_key", "p"}, {"armored_signature", "s"}}, "/api/v1/user/gpg_keys",
       R"({"armored_public_key":"p","armored_signature":"s"})"},
      {"verify_gpg_key", {{"key_id", "ABCD 01"}}, "/api/v1/user/gpg_key_verify",
       R"({"armored_signature":null,"key_id":"ABCD 01"})"},
      {"verify_gpg_key", {{"key_id", "K"}, {"armored_signature", "sig"}}, "/api/v1/user/gpg_key_verify",
       R"({"armored_signature":"sig","key_id":"K"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Harness h;
    // One record serves all three tools because fields a tool's record type does not know are no
    // error; `id` is the one checked for each.
    h.forge.script("POST", c.path, {fake_forge::json(201, {{"id", 9}, {"title", "laptop"}, {"key_id", "K"}})});
    auto got = h.ok(c.tool, c.args);
    EXPECT_EQ(got["id"], 9);
    auto reqs = h.forge.requests();
    // Guards the indexing of `reqs` and shows that an upload is a single request.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "POST " + c.path);
    // Compared as text, since parsing both sides would hide a change in member order or spacing.
    EXPECT_EQ(reqs[0].body, c.body);
    EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  }
}

// Verification accepts the 201 used above but not a 200, even with a readable record in the body.
TEST(KeyUploads, ForgeRefusals) {
  Harness h;
  h.forge.script("POST", "/api/v1/user/keys", {fake_forge::json(422, {{"message", "Key content has been used"}})});
  h.forge.script("POST", "/api/v1/user/gpg_key_verify", {fake_forge::json(200, {{"id", 1}})});
  EXPECT_EQ(error_text(h.call("upload_ssh_key", {{"title", "t"}, {"key", "k"}})),
            "-32603 validation failed: Key content has been used");
  EXPECT_EQ(error_text(h.call("verify_gpg_key", {{"key_id", "k"}})), "-32603 unexpected status code 200 OK");
}

// The answer is built from the id argument, as the 204 has no body to take it from; -3 keeps its
// sign in both path and answer.
TEST(KeyDeletions, AnswerTheIdAsGiven) {
  struct Case {
    const char* tool;
    std::int64_t id;
    std::string request;
    std::string answer;
  } cases[] = {
      {"delete_gpg_key", 12, "DELETE /api/v1/user/gpg_keys/12", "{\n  \"deleted\": true,\n  \"id\": 12\n}"},
      {"delete_ssh_key", -3, "DELETE /api/v1/user/keys/-3", "{\n  \"deleted\": true,\n  \"id\": -3\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    fake_forge::FakeForge forge;
    // With editing closed, a success shows that deletions depend on the delete tier alone.
    auto s = make_server(forge, /*allow_edit=*/false, /*allow_delete=*/true);
    // Skips the seven characters of "DELETE " to leave the path.
    forge.script("DELETE", c.request.substr(7), {fake_forge::raw(204, "")});
    EXPECT_EQ(call(s, c.tool, {{"id", c.id}}).value_or("<error>"), c.answer);
    EXPECT_EQ(sent(forge), (std::vector<Sent>{{c.request, json()}}));
  }
  // The loop's forge and server ended with each pass, so the failing deletion gets its own pair.
  fake_forge::FakeForge forge;
  auto s = make_server(forge, false, true);
  forge.script("DELETE", "/api/v1/user/keys/4", {fake_forge::json(404, {{"message", "missing"}})});
  EXPECT_EQ(error_text(call(s, "delete_ssh_key", {{"id", 4}})), "-32603 not found: missing");
}

// The body is neither trimmed nor parsed: " tok\n" keeps its space and line feed, and an empty
// body is an empty token. Bytes that are not valid UTF-8, such as 0xff, are refused, since they
// cannot stand in a JSON string.
TEST(GpgVerificationToken, TheWholeBodyAsText) {
  struct Case {
    Answer answer;
    std::string expected;
  } cases[] = {
      {fake_forge::raw(200, "abc123"), "{\n  \"token\": \"abc123\"\n}"},
      {fake_forge::raw(200, " tok\n"), "{\n  \"token\": \" tok\\n\"\n}"},
      {fake_forge::raw(200, ""), "{\n  \"token\": \"\"\n}"},
      // Not parsed as JSON: a quoted body stays quoted.
      {fake_forge::raw(200, "\"q\""), "{\n  \"token\": \"\\\"q\\\"\"\n}"},
      {fake_forge::raw(200, "\xff\xfe"), "-32603 the response from rivozud was not properly structured"},
      {fake_forge::json(404, {{"message", "no token"}}), "-32603 not found: no token"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.forge.script("GET", "/api/v1/user/gpg_key_token", {c.answer});
    auto r = h.call("get_gpg_verification_token", json::object());
    // Both outcomes reduce to one text. The body is added to the failure message because the cases
    // have no name.
    EXPECT_EQ(r ? *r : error_text(r), c.expected) << c.answer.body;
    EXPECT_EQ(lines(h.forge), std::vector<std::string>{"GET /api/v1/user/gpg_key_token"});
  }
}

}  // namespace
