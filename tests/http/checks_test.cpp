// The transport's pure checks: bearer matching, listen-address parsing, Host allow-list.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>

#include "http/addr.hpp"
#include "http/auth.hpp"
#include "http/host.hpp"

namespace {

using namespace std::string_literals;

// The scheme is compared case by case and followed by exactly one blank; whatever comes after is
// compared whole with the token. So "Bearer  s3cret" offers " s3cret", with a leading blank, and
// fails.
TEST(Bearer, MatchesOnlyTheExactPrefixAndToken) {
  http::BearerToken token("s3cret");
  struct Case {
    // An absent header is kept apart from an empty one; both must be refused.
    std::optional<std::string> header;
    bool ok;
  } cases[] = {
      {std::nullopt, false},
      {"Bearer s3cret", true},
      {"bearer s3cret", false},
      {"BEARER s3cret", false},
      {"Token s3cret", false},
      {"Bearer s3cret ", false},   // trailing blank is part of the value
      {"Bearer  s3cret", false},   // two blanks
      {" Bearer s3cret", false},
      {"Bearer s3cre", false},
      {"Bearer ", false},
      {"Bearer", false},
      {"", false},
      {"Bearer s3cret\t", false},
  };
  for (const auto& c : cases) {
    // The view borrows the row's string, which outlives the call because the array lives for the
    // whole test.
    std::optional<std::string_view> v;
    if (c.header) v = *c.header;
    EXPECT_EQ(http::bearer_matches(v, token), c.ok) << (c.header ? *c.header : "<absent>");
  }
}

TEST(Bearer, BlankTokensAndOddBytes) {
  // A token of one blank is a valid token, matched by "Bearer" and two blanks.
  http::BearerToken blank(" ");
  EXPECT_TRUE(http::bearer_matches("Bearer  ", blank));
  // The prefix uses up the single blank, so an empty token is left, which does not equal " ".
  EXPECT_FALSE(http::bearer_matches("Bearer ", blank));

  // Bytes outside tab and visible ASCII make the whole header count as absent.
  http::BearerToken utf("tökén");
  std::string raw = "Bearer tökén";
  EXPECT_TRUE(http::bearer_matches(raw, utf));  // the comparison itself is bytewise
  EXPECT_EQ(http::authorization_value(std::string_view(raw)), std::nullopt);
  EXPECT_EQ(http::authorization_value(std::string_view("Bearer a\x01")), std::nullopt);
  // Tab is the one control byte let through, and the value comes back unchanged with the tab still
  // in it.
  EXPECT_EQ(http::authorization_value(std::string_view("Bearer\ta b")), std::optional<std::string_view>("Bearer\ta b"));

  // Plain integers stand in for responses, and the counter shows whether the guarded handler ran
  // at all.
  int calls = 0;
  auto next = [&] { ++calls; return 200; };
  auto refuse = [] { return 401; };
  // These bytes match the token, as shown above, so the 401 comes from the byte check that goes
  // before the comparison.
  EXPECT_EQ(http::require_bearer(utf, std::string_view(raw), next, refuse), 401);
  EXPECT_EQ(http::require_bearer(http::BearerToken("t"), std::string_view("Bearer t"), next, refuse), 200);
  // Two requests but one call: the refused one never reached the handler.
  EXPECT_EQ(calls, 1);
}

// Only an unset value gets the default; an empty one is an error. Names are not resolved, ports
// stop at 65535, and IPv6 needs brackets to set the port apart.
TEST(ListenAddress, ParsesIpSocketAddressesOnly) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> shown;  // the endpoint as text, or nothing for an error
  } cases[] = {
      {std::nullopt, "127.0.0.1:8080"},
      {"127.0.0.1:9000", "127.0.0.1:9000"},
      {"0.0.0.0:80", "0.0.0.0:80"},
      {"[::1]:8080", "[::1]:8080"},
      {"[::]:0", "[::]:0"},
      {"127.0.0.1:65535", "127.0.0.1:65535"},
      {"localhost:8080", std::nullopt},
      {"", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {" 127.0.0.1:8080", std::nullopt},
      {"127.0.0.1:8080 ", std::nullopt},
      {"::1:8080", std::nullopt},
      {"[::1]", std::nullopt},
      {"[localhost]:80", std::nullopt},
      {"127.0.0.01:80", std::nullopt},
      {"1.2.3:80", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> v;
    if (c.value) v = *c.value;
    auto r = http::resolve_addr(v);
    SCOPED_TRACE(c.value.value_or("<unset>"));
    if (c.shown) {
      // The assertion ends the test here, so an error result is never dereferenced below.
      ASSERT_TRUE(r.has_value());
      std::ostringstream s;
      s << *r;
      EXPECT_EQ(s.str(), *c.shown);
    } else {
      ASSERT_FALSE(r.has_value());
      ASSERT_EQ(r.error().chain().size(), 2u);
      // The chain runs from the outer context to the cause. Reading the value is fine in this
      // branch, since the only row without one expects an address.
      EXPECT_EQ(r.error().chain()[0], "invalid MCP_HTTP_ADDR `" + *c.value + "`");
      EXPECT_EQ(r.error().chain()[1], "invalid socket address syntax");
    }
  }
}

// A value is judged by its bytes, then its syntax, then the list. "localhost\t" passes the first
// step and fails the second, while "localhost\x7f" fails the first. The port must be valid but
// does not affect whether a host is allowed.
TEST(HostAllowList, RefusesOtherHostsAndMalformedValues) {
  using R = std::optional<http::HostRefusal>;
  const R ok = std::nullopt;
  const R missing = http::HostRefusal{400, http::kMissingHost};
  const R encoding = http::HostRefusal{400, http::kHostEncoding};
  const R invalid = http::HostRefusal{400, http::kInvalidHost};
  // A well-formed host that is not on the list gets 403; a missing or unreadable one gets 400.
  const R forbidden = http::HostRefusal{403, http::kHostNotAllowed};
  struct Case {
    std::optional<std::string> host;
    R expected;
  } cases[] = {
      {std::nullopt, missing},
      {"localhost", ok},
      {"localhost:8080", ok},
      {"LocalHost:1", ok},
      {"127.0.0.1:65535", ok},
      {"[::1]:8080", ok},
      {"[::1]", ok},
      {"evil.example.com", forbidden},
      {"evil.example.com:8080", forbidden},
      {"10.0.0.1:8080", forbidden},
      {"127.0.0.2", forbidden},
      {"[::2]:80", forbidden},
      {"localhost.evil.com", forbidden},
      {"", invalid},
      {"localhost:99999", invalid},
      {"localhost:80:80", invalid},
      {"local host", invalid},
      {"user@localhost", invalid},
      {"[::1", invalid},
      {"[nope]:80", invalid},
      {"::1", invalid},
      {"localhost\t", invalid},
      {"l\xc3\xb6calhost", encoding},
      {"localhost\x7f", encoding},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> v;
    if (c.host) v = *c.host;
    EXPECT_EQ(http::check_host(v), c.expected) << c.host.value_or("<absent>");
  }
}

}  // namespace
