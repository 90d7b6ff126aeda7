#include "support/url.hpp"

#include <gtest/gtest.h>

namespace {

using support::Url;

struct HrefCase {
  const char* input;
  const char* href;
};

// Normalisation: every input is parsed, serialised, and the result must parse back
// to itself.
TEST(Url, ParsesAndSerialises) {
  const HrefCase cases[] = {
      // scheme and host case, default ports, "/" for a bare host
      {"https://forge.example", "https://forge.example/"},
      {"HtTpS://Forge.Example:443/", "https://forge.example/"},
      {"http://h:0080/x", "http://h/x"},
      {"ws://h:80", "ws://h/"},
      {"wss://h:443/", "wss://h/"},
      {"ftp://h:21/", "ftp://h/"},
      {"https://forge.example:3000", "https://forge.example:3000/"},
      {"sc://H:80/", "sc://H:80/"},
      // tab/newline removal and C0-or-space trimming
      {" \t\x01https://ex\nam\rple.org/a\tb \x1f ", "https://example.org/ab"},
      // user-info, percent-encoded with the userinfo set
      {"https://user:p@ss@host/", "https://user:p%40ss@host/"},
      {"http://a b:c:d@h/", "http://a%20b:c%3Ad@h/"},
      {"http://:@h/", "http://h/"},
      // percent-decoding, IDNA and IP hosts
      {"http://ex%41mple.org/", "http://example.org/"},
      {"https://bücher.example/", "https://xn--bcher-kva.example/"},
      {"https://BÜCHER.example/", "https://xn--bcher-kva.example/"},
      {"https://b%C3%BCcher.example/", "https://xn--bcher-kva.example/"},
      {"http://Faß.de/", "http://xn--fa-hia.de/"},  // non-transitional: ß stays
      {"http://a-.ab--c.bücher.de/", "http://a-.ab--c.xn--bcher-kva.de/"},  // no hyphen rules
      {"http://\uFF25\uFF38\uFF21\uFF2D\uFF30\uFF2C\uFF25\u3002com/", "http://example.com/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0300.0250.0.1./", "http://192.168.0.1/"},
      {"http://1.2.3.09x/", "http://1.2.3.09x/"},  // last label not numeric: a domain
      {"http://[0:0:0:0:0:0:0:1]:3000/", "http://[::1]:3000/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      // paths: dot segments, %2e forms, backslashes, the path encode set
      {"http://h/a/./b/../c", "http://h/a/c"},
      {"http://h/%2e/a/%2E%2e/b", "http://h/b"},
      {"http://h/a/..", "http://h/"},
      {"http://h/../../x", "http://h/x"},
      {"http://h\\a\\b", "http://h/a/b"},
      {"sc://h/a\\b", "sc://h/a\\b"},
      {"http://h/{a} ^b", "http://h/%7Ba%7D%20%5Eb"},
      // query and fragment sets (a quote is encoded in special queries only)
      {"http://h/p?q=a b'c#f g`", "http://h/p?q=a%20b%27c#f%20g%60"},
      {"sc://h/p?q=a'b", "sc://h/p?q=a'b"},
      {"http://h/?#", "http://h/?#"},
      // opaque and non-special URLs
      {"mailto:Someone@Example.com", "mailto:Someone@Example.com"},
      {"data:text/plain,hi there", "data:text/plain,hi there"},
      {"sc:a b ?q", "sc:a b%20?q"},
      {"sc://", "sc://"},
      {"web+demo:/.//p", "web+demo:/.//p"},
      // file URLs
      {"file:///C:/x/../y", "file:///C:/y"},
      {"file://localhost/etc/hosts", "file:///etc/hosts"},
      {"file:c:\\a", "file:///c:/a"},
  };
  for (const auto& c : cases) {
    auto u = Url::parse(c.input);
    ASSERT_TRUE(u) << c.input << ": " << u.error();
    EXPECT_EQ(u->href(), c.href) << c.input;
    auto again = Url::parse(u->href());
    ASSERT_TRUE(again) << c.href;
    EXPECT_EQ(again->href(), c.href);
  }
}

TEST(Url, Components) {
  auto u = Url::parse("https://user:pa%20ss@Forge.Example:3000/git/?page=2#top");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme(), "https");
  EXPECT_EQ(u->username(), "user");
  EXPECT_EQ(u->password(), "pa%20ss");
  EXPECT_TRUE(u->has_credentials());
  EXPECT_TRUE(u->has_host());
  EXPECT_EQ(u->host(), "forge.example");
  EXPECT_EQ(u->port(), 3000);
  EXPECT_EQ(u->port_or_known_default(), 3000);
  EXPECT_EQ(u->path(), "/git/");
  EXPECT_EQ(u->query(), "page=2");
  EXPECT_EQ(u->fragment(), "top");
  EXPECT_TRUE(u->is_special());
  EXPECT_FALSE(u->has_opaque_path());
  EXPECT_EQ(u->host_port_path(), "forge.example:3000/git/");
  EXPECT_EQ(u->origin(), "https://forge.example:3000");

  auto bare = u->without_credentials();
  EXPECT_EQ(bare.href(), "https://forge.example:3000/git/?page=2#top");
  EXPECT_FALSE(bare.has_credentials());
  EXPECT_EQ(bare.host(), "forge.example");
  EXPECT_EQ(bare.path(), "/git/");

  auto user_only = Url::parse("http://me@h/");
  ASSERT_TRUE(user_only);
  EXPECT_EQ(user_only->username(), "me");
  EXPECT_EQ(user_only->password(), "");
  EXPECT_EQ(user_only->without_credentials().href(), "http://h/");

  auto plain = Url::parse("https://h");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->port(), std::nullopt);
  EXPECT_EQ(plain->port_or_known_default(), 443);
  EXPECT_EQ(plain->query(), std::nullopt);
  EXPECT_EQ(plain->fragment(), std::nullopt);
  EXPECT_FALSE(plain->has_credentials());
  EXPECT_EQ(plain->origin(), "https://h");

  auto empty_parts = Url::parse("http://h/?#");
  ASSERT_TRUE(empty_parts);
  EXPECT_EQ(empty_parts->query(), "");
  EXPECT_EQ(empty_parts->fragment(), "");

  auto mail = Url::parse("mailto:a@b?subject=x");
  ASSERT_TRUE(mail);
  EXPECT_FALSE(mail->has_host());
  EXPECT_TRUE(mail->has_opaque_path());
  EXPECT_FALSE(mail->is_special());
  EXPECT_EQ(mail->path(), "a@b");
  EXPECT_EQ(mail->query(), "subject=x");
  EXPECT_EQ(mail->origin(), "null");
  EXPECT_EQ(mail->port_or_known_default(), std::nullopt);

  auto dotted = Url::parse("web+demo:/.//p");
  ASSERT_TRUE(dotted);
  EXPECT_EQ(dotted->path(), "//p");

  auto v6 = Url::parse("http://[::1]:8080/x");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host(), "[::1]");
  EXPECT_EQ(v6->origin(), "http://[::1]:8080");
}

// The host key of a forge URL is host_port_path() without one trailing "/".
TEST(Url, HostPortPathOfForgeUrls) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://forge.example", "forge.example/"},
      {"https://Forge.Example:443/", "forge.example/"},
      {"https://forge.example:3000/", "forge.example:3000/"},
      {"https://forge.example/git//", "forge.example/git//"},
      {"https://u:p@forge.example/?page=2#top", "forge.example/"},
      {"http://[::1]:3000/", "[::1]:3000/"},
  };
  for (auto [input, expected] : cases) {
    auto u = Url::parse(input);
    ASSERT_TRUE(u) << input;
    EXPECT_EQ(u->host_port_path(), expected) << input;
  }
}

TEST(Url, RefusesWithTheParserText) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "relative URL without a base"},
      {"   ", "relative URL without a base"},
      {"forge.example", "relative URL without a base"},
      {"/api/v1", "relative URL without a base"},
      {"https://", "empty host"},
      {"http://user@/", "empty host"},
      {"http://:80/", "empty host"},
      {"http://h:99999/", "invalid port number"},
      {"http://h:65536/", "invalid port number"},
      {"http://h:8a/", "invalid port number"},
      {"http://h:-1/", "invalid port number"},
      {"http://a<b/", "invalid domain character"},
      {"http://a%2Fb/", "invalid domain character"},
      {"http://a%00b/", "invalid domain character"},
      {"https://ex ample.org", "invalid domain character"},
      {"sc://a b/", "invalid domain character"},
      {"http://bü<cher.example/", "invalid domain character"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://256.0.0.1/", "invalid IPv4 address"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://0x100000000/", "invalid IPv4 address"},
      {"http://1.2.3.08/", "invalid IPv4 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"http://[::1::]/", "invalid IPv6 address"},
      {"http://[1:2]/", "invalid IPv6 address"},
      {"http://[::1.2.3.256]/", "invalid IPv6 address"},
      {"http://[g::1]/", "invalid IPv6 address"},
      {"http://xn--a.example/", "invalid international domain name"},
      {"http://\xC2\xAD/", "invalid international domain name"},  // maps to nothing
  };
  for (auto [input, error] : cases) {
    auto u = Url::parse(input);
    ASSERT_FALSE(u) << input << " gave " << u->href();
    EXPECT_EQ(u.error(), error) << input;
  }
}

TEST(Url, InvalidUtf8BecomesReplacementCharacters) {
  auto u = Url::parse("http://h/a\xFF" "b?\xFE#\xC0");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->href(), "http://h/a%EF%BF%BDb?%EF%BF%BD#%EF%BF%BD");
}

TEST(Url, JoinsReferences) {
  struct Case {
    const char* base;
    const char* reference;
    const char* result;
  };
  const Case cases[] = {
      {"https://forge.example/", "login/oauth/access_token", "https://forge.example/login/oauth/access_token"},
      {"https://forge.example/git/", "login/oauth/access_token", "https://forge.example/git/login/oauth/access_token"},
      {"https://forge.example/git", "login/oauth/access_token", "https://forge.example/login/oauth/access_token"},
      {"https://forge.example/git/", "/api/v1/version", "https://forge.example/api/v1/version"},
      {"https://u:p@forge.example:3000/x?q", "y", "https://u:p@forge.example:3000/y"},
      {"http://a/b/c/d;p?q", "g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "./g/", "http://a/b/c/g/"},
      {"http://a/b/c/d;p?q", "//g", "http://g/"},
      {"http://a/b/c/d;p?q", "?y", "http://a/b/c/d;p?y"},
      {"http://a/b/c/d;p?q", "#s", "http://a/b/c/d;p?q#s"},
      {"http://a/b/c/d;p?q", "", "http://a/b/c/d;p?q"},
      {"http://a/b/c/d;p?q", "../../../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "..\\x", "http://a/b/x"},
      {"http://a/b/c/d;p?q", "http:g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "https://other/x", "https://other/x"},
      {"http://a/b/c/d;p?q", " \tg\n ", "http://a/b/c/g"},
      {"sc://h/a/b", "c", "sc://h/a/c"},
      {"mailto:x@y", "#f", "mailto:x@y#f"},
      {"file:///C:/a/b", "/d", "file:///C:/d"},
      {"file:///C:/a/b", "/D:/e", "file:///D:/e"},
      {"file:///C:/a/b", "D:/e", "d:/e"},  // "D:" is a scheme
  };
  for (const auto& c : cases) {
    auto base = Url::parse(c.base);
    ASSERT_TRUE(base) << c.base;
    auto joined = base->join(c.reference);
    ASSERT_TRUE(joined) << c.base << " + " << c.reference << ": " << joined.error();
    EXPECT_EQ(joined->href(), c.result) << c.base << " + " << c.reference;
  }
}

TEST(Url, JoinRefusals) {
  auto mail = Url::parse("mailto:x@y");
  ASSERT_TRUE(mail);
  auto joined = mail->join("z");
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), "relative URL with a cannot-be-a-base base");

  auto http = Url::parse("https://forge.example/");
  ASSERT_TRUE(http);
  EXPECT_EQ(http->join("//:1/").error(), "empty host");
  EXPECT_EQ(http->join("https://h:1x/").error(), "invalid port number");
}

// Path segments for forge requests: only the unreserved characters stay; the hex
// digits are upper case.
TEST(Url, EncodesOnePathSegment) {
  struct Case {
    std::string_view text;
    const char* segment;
  };
  const Case cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"", ""},
      {".", "."},
      {"a b", "a%20b"},
      {"a/b", "a%2Fb"},
      {"100%", "100%25"},
      {"b\xC3\xBC" "cher", "b%C3%BCcher"},
      {"\xFF\x7F", "%FF%7F"},
      {std::string_view("\0\n", 2), "%00%0A"},
      {"?#[]@!$&'()*+,;=:", "%3F%23%5B%5D%40%21%24%26%27%28%29%2A%2B%2C%3B%3D%3A"},
  };
  for (const auto& c : cases) {
    std::string out = "/repos/";
    support::append_path_segment(out, c.text);
    EXPECT_EQ(out, std::string("/repos/") + c.segment) << c.text;
  }
}

}  // namespace
