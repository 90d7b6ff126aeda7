// The bytes of an upload: strict base64 and the local file reader.
#include "file_tools/fixture.hpp"

#include <sys/stat.h>

#include "server/upload.hpp"
#include "support/base64.hpp"

namespace {

using namespace file_tools;

// Checks how upload bytes are obtained, either decoded from base64 text or read from a local path.
// Decoding first trims white space at both ends, Unicode blanks included, and then accepts only
// canonical base64, so a blank inside or a nonzero unused bit is refused. Reading accepts regular
// files only and depends on the server's setting for local files. Both report refusals as code
// -32600.
TEST(DecodeContent, StrictBase64AfterTrimming) {
  struct Case {
    std::string content;
    std::optional<std::string> bytes;  // none: refused
  } cases[] = {
      {"YWJj", "abc"},
      {" \n\tYWJj\r\n ", "abc"},
      {"\u00a0\u3000YWJj\u2028", "abc"},  // Unicode white space at both ends
      {"", ""},
      {"YWI=", "ab"},
      {"YQ==", "a"},
      {"+/+/", "\xfb\xff\xbf"},
      {"YWI", std::nullopt},       // padding missing
      {"YW Jj", std::nullopt},     // blank inside
      {"YW\nJj", std::nullopt},    // line break inside
      {"YWJ=", std::nullopt},      // unused bits not zero
      {"YR==", std::nullopt},      // unused bits not zero
      {"Y===", std::nullopt},      // too much padding
      {"YQ==YQ==", std::nullopt},  // padding in the middle
      {"YW-j", std::nullopt},      // URL-safe alphabet
      {"YWJj=", std::nullopt},     // length
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    auto r = server::decode_content(c.content);
    if (c.bytes) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(*r, *c.bytes);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code, -32600);
      // Only the prefix is compared, as the reason differs from case to case.
      EXPECT_TRUE(r.error().message.starts_with("`content` is not valid base64: ")) << r.error().message;
    }
  }
}

TEST(DecodeContent, FaultsAreNamed) {
  // This decoder doesn't trim, and offsets count from 0 in the text as given: the blank, code 32,
  // follows `YW`.
  EXPECT_EQ(support::base64::decode_strict("YW Jj").error(), "invalid symbol 32 at offset 2");
  // `J` is 74 in ASCII and has the value 9, binary 001001. Two bytes need only its upper four
  // bits, and the lower two, 01, must be zero.
  EXPECT_EQ(support::base64::decode_strict("YWJ=").error(), "invalid last symbol 74 at offset 2");
  EXPECT_EQ(support::base64::decode_strict("YWI").error(), "invalid length");
}

TEST(ReadUpload, RegularFilesOnly) {
  ScratchDir dir;
  Harness h;
  // The inner NUL shows that the read goes by length.
  write_file(dir / "data.bin", std::string("a\0b", 3));
  // Asserted, because without the pipe its case would fail for the wrong reason.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "sub");

  // The last argument is the message for a server that refuses local files, so it plays no part
  // here.
  auto read = server::read_upload(h.server, (dir / "data.bin").string(), "unused");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, std::string("a\0b", 3));

  struct Case {
    std::string path, why;
  } cases[] = {
      {(dir / "missing").string(), "No such file or directory (os error 2)"},
      {(dir / "sub").string(), "Is a directory (os error 21)"},
      {(dir / "fifo").string(), "not a regular file"},  // would block forever
      {"/dev/zero", "not a regular file"},              // would never end
  };
  for (const auto& c : cases) {
    auto r = server::read_upload(h.server, c.path, "unused");
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().code, -32600);
    EXPECT_EQ(r.error().message, "cannot read " + c.path + ": " + c.why);
  }
}

TEST(ReadUpload, RefusedWhenTheServerDoesNotShareItsFiles) {
  ScratchDir dir;
  Harness h;
  write_file(dir / "data.bin", "x");
  // Works on a copy, which leaves the harness's own server unrestricted.
  auto remote = h.server;
  remote.refuse_local_files();
  auto r = server::read_upload(remote, (dir / "data.bin").string(), "use content instead");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, -32600);
  // The caller's text is the entire message, with no `cannot read` prefix, although the file
  // exists.
  EXPECT_EQ(r.error().message, "use content instead");
}

}  // namespace
