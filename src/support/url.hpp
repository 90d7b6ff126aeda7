// URLs as the WHATWG URL Standard parses and serialises them, as far as this program
// needs: absolute URLs of the special schemes (http, https, ws, wss, ftp, file) and of
// opaque ones (mailto:...), and relative references resolved against a base.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace support {

class Url {
 public:
  // Parses an absolute URL. The error is the parser's own text, e.g.
  // "relative URL without a base", "empty host", "invalid port number".
  static std::expected<Url, std::string> parse(std::string_view input);

  // Resolves a reference ("login/oauth/access_token", "/api/v1/x", "https://...")
  // against this URL, as the WHATWG parser does with a base: "a/b" replaces the last
  // path segment, "/x" replaces the whole path, "?q" keeps the path, "#f" keeps the
  // query, "//h/x" keeps only the scheme. The error texts are those of parse().
  std::expected<Url, std::string> join(std::string_view reference) const;

  // The serialised URL.
  const std::string& href() const { return href_; }
  // Without the trailing ':' ("https").
  std::string_view scheme() const;
  std::string_view username() const;
  std::string_view password() const;
  bool has_credentials() const { return !username().empty() || !password().empty(); }
  // The serialised host ("example.org", "127.0.0.1", "[::1]"); empty when none.
  std::string_view host() const;
  bool has_host() const;
  // The explicit port; absent when none was given or it is the scheme's default.
  std::optional<std::uint16_t> port() const;
  // The explicit port, else the scheme's default (80 for http, 443 for https, ...).
  std::optional<std::uint16_t> port_or_known_default() const;
  // "/a/b" for hierarchical URLs, the opaque path otherwise.
  std::string_view path() const;
  // Without '?' / '#'; absent when the URL has none.
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;
  bool is_special() const;
  // True for URLs such as "mailto:a@b" whose path is one opaque text.
  bool has_opaque_path() const { return opaque_path_; }
  // The text from the first character of the host to the last character of the path:
  // host, ":port" when one is kept, and the path ("forge.example:3000/git/"). A view
  // into href(); without a host it is the path alone.
  std::string_view host_port_path() const;

  // The same URL with user name and password removed: what logs and messages show.
  Url without_credentials() const;
  // "scheme://host[:port]" for special schemes; "null" for opaque ones.
  std::string origin() const;

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  std::string href_;
  // Offsets into href_ of each component (the layout is the parser's business).
  std::uint32_t scheme_end_ = 0;      // index of ':'
  std::uint32_t username_begin_ = 0, username_end_ = 0;
  std::uint32_t password_begin_ = 0, password_end_ = 0;
  std::uint32_t host_begin_ = 0, host_end_ = 0;
  bool has_host_ = false;
  std::optional<std::uint16_t> port_;
  std::uint32_t path_begin_ = 0, path_end_ = 0;
  std::optional<std::uint32_t> query_begin_;     // index after '?'
  std::optional<std::uint32_t> fragment_begin_;  // index after '#'
  bool opaque_path_ = false;

  friend class UrlBuilder;
  friend struct UrlRecord;
};

// Percent-encoding, the one writer of "%XX" escapes: the parser above and every
// request built for the forge use it.

// Appends '%' and the byte's two hex digits, upper case ('/' -> "%2F", 0xC3 -> "%C3").
void append_percent_encoded(std::string& out, unsigned char byte);

// Appends text as one path segment: the RFC 3986 unreserved characters (A-Z a-z 0-9
// '-' '.' '_' '~') stay, every other byte is percent-encoded, '/' and '%' included, and
// each byte of a multi-byte UTF-8 sequence on its own. "." and ".." come out as they
// are: refusing such a segment is the caller's business.
void append_path_segment(std::string& out, std::string_view text);

}  // namespace support
