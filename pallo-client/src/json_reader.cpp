/*
 * Reads JSON text through one cursor, pos_, that only moves forward. value() builds a whole Node
 * tree by recursion, and for containers it relies on small steps: next_key or next_element decides
 * whether another entry follows, colon separates key and value, and end_object or end_array takes
 * the closing bracket. Each step expects the cursor where the one before left it. Failures come
 * back as text with a line and column worked out from the cursor, and the cursor is not rewound
 * afterwards.
 */
#include "pallo-client/src/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "support/utf8.hpp"

namespace pallo_client::json_reader {
namespace {

constexpr int kMaxDepth = 128;

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, len] = support::utf8::decode_one(s, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || cp == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  return out + "\"";
}

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Fixed notation writes every digit out, so the buffer must hold the longest double: the largest
  // have 309 digits before the point, and the smallest need a little over 320 characters. A whole
  // number comes out without a point, so 1e3 gives "1000" and gets ".0" added to keep it apart
  // from an integer.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string describe(const Node& n) {
  using K = Node::Kind;
  switch (n.kind) {
    case K::null: return "null";
    case K::boolean: return n.boolean ? "boolean `true`" : "boolean `false`";
    case K::unsigned_int: return "integer `" + std::to_string(n.u) + "`";
    case K::signed_int: return "integer `" + std::to_string(n.i) + "`";
    case K::floating: return "floating point `" + float_text(n.f) + "`";
    case K::string: return "string " + debug_quote(n.text);
    case K::array: return "sequence";
    case K::object: return "map";
  }
  return "value";
}


// Rescans the text from the start, which is why it is left to error paths. Columns count bytes,
// not characters, and a newline as the last consumed byte gives column 0 of the next line.
std::pair<std::size_t, std::size_t> Reader::position(std::size_t consumed) const {
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < consumed && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return {line, column};
}

std::string Reader::error(std::string_view message) const {
  auto [line, column] = position(pos_);
  return std::string(message) + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// For errors about the byte under the cursor, which is not consumed yet: it is counted as if it
// were, whereas error() stops at the last consumed byte. In "[1 2]" the cursor is at offset 3 when
// the comma is missed, so the report says column 4. At the end of the text both give the same
// position.
std::string Reader::peek_error(std::string_view message) const {
  auto [line, column] = position(pos_ < text_.size() ? pos_ + 1 : pos_);
  return std::string(message) + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

void Reader::skip_ws() {
  while (pos_ < text_.size() &&
         (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\t' || text_[pos_] == '\r'))
    ++pos_;
}

void Reader::eat() {
  if (pos_ < text_.size()) ++pos_;
}

// Matches the remaining letters of a literal whose first letter the caller has consumed. The
// cursor moves before the result is tested, so a wrong byte is included in the reported column:
// "nulx" fails at column 4.
std::expected<void, std::string> Reader::ident(std::string_view rest) {
  for (char c : rest) {
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    bool ok = text_[pos_] == c;
    ++pos_;
    if (!ok) return std::unexpected(error("expected ident"));
  }
  return {};
}

// Needs the cursor on a "-" or a digit, since the first byte is read without a bounds check. The
// grammar is checked by hand first, and only the accepted stretch of text is converted.
std::expected<Node, std::string> Reader::number() {
  std::size_t start = pos_;
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  auto digit = [&] { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
  if (!digit()) {
    ++pos_;
    return std::unexpected(error("invalid number"));
  }
  if (text_[pos_] == '0') {
    ++pos_;
    // A leading zero must stand alone: "01" is refused at column 2, while "0", "0.5" and "0e1" go
    // on.
    if (digit()) return std::unexpected(peek_error("invalid number"));
  } else {
    while (digit()) ++pos_;
  }
  bool is_float = false;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    if (!digit()) return std::unexpected(peek_error("invalid number"));
    while (digit()) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    if (!digit()) return std::unexpected(peek_error("invalid number"));
    while (digit()) ++pos_;
  }
  std::string_view lexeme = text_.substr(start, pos_ - start);
  Node n;
  // Integers keep full 64-bit precision where they fit. One that does not fit falls through to the
  // double conversion instead of failing: 18446744073709551615 stays an unsigned integer, and
  // 18446744073709551616 becomes a floating node. A point or exponent makes the node floating even
  // for a whole value such as 1.0.
  if (!is_float) {
    if (!negative) {
      std::uint64_t v = 0;
      auto r = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), v);
      if (r.ec == std::errc()) {
        n.kind = Node::Kind::unsigned_int;
        n.u = v;
        return n;
      }
    } else {
      std::int64_t v = 0;
      auto r = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), v);
      if (r.ec == std::errc()) {
        n.kind = Node::Kind::signed_int;
        n.i = v;
        return n;
      }
    }
  }
  double v = 0;
  auto r = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), v);
  if (r.ec != std::errc() || std::isinf(v)) return std::unexpected(error("number out of range"));
  n.kind = Node::Kind::floating;
  n.f = v;
  return n;
}

std::expected<std::string, std::string> Reader::string() {
  ++pos_;  // the opening quote
  std::string out;
  auto hex4 = [&]() -> std::expected<unsigned, std::string> {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
      char c = text_[pos_++];
      unsigned d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return std::unexpected(error("invalid escape"));
      v = v * 16 + d;
    }
    return v;
  };
  while (true) {
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    // Without the unsigned cast, bytes from 0x80 up could be negative where char is signed, and
    // the control character test below would refuse non-ASCII text.
    unsigned char c = static_cast<unsigned char>(text_[pos_++]);
    if (c == '"') return out;
    if (c < 0x20) return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    if (c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    char e = text_[pos_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto first = hex4();
        if (!first) return std::unexpected(first.error());
        char32_t cp = *first;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
            return std::unexpected(error("unexpected end of hex escape"));
          }
          pos_ += 2;
          auto second = hex4();
          if (!second) return std::unexpected(second.error());
          if (*second < 0xDC00 || *second > 0xDFFF)
            return std::unexpected(error("lone leading surrogate in hex escape"));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
        }
        support::utf8::append(out, cp);
        break;
      }
      default: return std::unexpected(error("invalid escape"));
    }
  }
}

std::expected<Node, std::string> Reader::value() {
  skip_ws();
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
  Node n;
  char c = text_[pos_];
  switch (c) {
    case 'n':
      ++pos_;
      if (auto r = ident("ull"); !r) return std::unexpected(r.error());
      // The node is returned untouched, so a new Node has to start out with the null kind.
      return n;
    case 't':
    case 'f':
      ++pos_;
      if (auto r = ident(c == 't' ? "rue" : "alse"); !r) return std::unexpected(r.error());
      n.kind = Node::Kind::boolean;
      n.boolean = c == 't';
      return n;
    case '"': {
      auto s = string();
      if (!s) return std::unexpected(s.error());
      n.kind = Node::Kind::string;
      n.text = std::move(*s);
      return n;
    }
    case '[': {
      // Bounds the recursion, and with it the stack that nested input can use. The depth is shared
      // by arrays and objects, and is checked before the bracket is consumed so that the error
      // points at it. It goes down again only when the entries end normally; an error return
      // leaves it raised.
      if (depth >= kMaxDepth) return std::unexpected(peek_error("recursion limit exceeded"));
      ++depth;
      ++pos_;
      n.kind = Node::Kind::array;
      bool first = true;
      while (true) {
        auto more = next_element(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto item = value();
        if (!item) return std::unexpected(item.error());
        n.items.push_back(std::move(*item));
      }
      --depth;
      if (auto r = end_array(); !r) return std::unexpected(r.error());
      return n;
    }
    case '{': {
      if (depth >= kMaxDepth) return std::unexpected(peek_error("recursion limit exceeded"));
      ++depth;
      ++pos_;
      n.kind = Node::Kind::object;
      bool first = true;
      while (true) {
        auto more = next_key(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto key = string();
        if (!key) return std::unexpected(key.error());
        if (auto r = colon(); !r) return std::unexpected(r.error());
        auto item = value();
        if (!item) return std::unexpected(item.error());
        // Members stay in input order, and a repeated key adds another entry instead of replacing
        // the earlier one.
        n.members.emplace_back(std::move(*key), std::move(*item));
      }
      --depth;
      if (auto r = end_object(); !r) return std::unexpected(r.error());
      return n;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return number();
      return std::unexpected(peek_error("expected value"));
  }
}

// Returns true with the cursor on the key's opening quote, which string() relies on, and false
// with the cursor still on "}", left for end_object. The caller sets `first` to true once per
// object; the first call that finds no "}" clears it, and from then on a comma is required. A
// comma straight after "{" is not taken as a separator, so it fails as a key that is not a string.
std::expected<bool, std::string> Reader::next_key(bool& first) {
  skip_ws();
  auto c = peek();
  if (!c) return std::unexpected(peek_error("EOF while parsing an object"));
  if (*c == '}') return false;
  if (*c == ',' && !first) {
    eat();
    skip_ws();
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(peek_error("expected `,` or `}`"));
  }
  c = peek();
  if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
  if (*c == '"') return true;
  if (*c == '}') return std::unexpected(peek_error("trailing comma"));
  return std::unexpected(peek_error("key must be a string"));
}

std::expected<void, std::string> Reader::colon() {
  skip_ws();
  auto c = peek();
  if (!c) return std::unexpected(peek_error("EOF while parsing an object"));
  if (*c != ':') return std::unexpected(peek_error("expected `:`"));
  eat();
  return {};
}

// Works like next_key, but the byte that starts an element is not examined beyond the end and "]":
// for "[,1]" it returns true, and value() then refuses the comma with "expected value".
std::expected<bool, std::string> Reader::next_element(bool& first) {
  skip_ws();
  auto c = peek();
  if (!c) return std::unexpected(peek_error("EOF while parsing a list"));
  if (*c == ']') return false;
  if (*c == ',' && !first) {
    eat();
    skip_ws();
    if (peek() == ']') return std::unexpected(peek_error("trailing comma"));
    if (!peek()) return std::unexpected(peek_error("EOF while parsing a value"));
    return true;
  }
  if (first) {
    first = false;
    return true;
  }
  return std::unexpected(peek_error("expected `,` or `]`"));
}

// After next_key has returned false the cursor is already on "}", so this just consumes it. The
// other branches answer a call made while entries are still left.
std::expected<void, std::string> Reader::end_object() {
  skip_ws();
  auto c = peek();
  if (!c) return std::unexpected(peek_error("EOF while parsing an object"));
  if (*c == '}') {
    eat();
    return {};
  }
  if (*c == ',') return std::unexpected(peek_error("trailing comma"));
  return std::unexpected(peek_error("trailing characters"));
}

std::expected<void, std::string> Reader::end_array() {
  skip_ws();
  auto c = peek();
  if (!c) return std::unexpected(peek_error("EOF while parsing a list"));
  if (*c == ']') {
    eat();
    return {};
  }
  // The comma is consumed to tell "[1,]" from "[1,2]": the first is a trailing comma, the second
  // has an unread element, and either error points at the byte after the comma and any white
  // space.
  if (*c == ',') {
    eat();
    skip_ws();
    if (peek() == ']') return std::unexpected(peek_error("trailing comma"));
  }
  return std::unexpected(peek_error("trailing characters"));
}

// To be called after the top-level value, since value() stops at the end of what it read and
// leaves any further text alone.
std::expected<void, std::string> Reader::end() {
  skip_ws();
  if (pos_ < text_.size()) return std::unexpected(peek_error("trailing characters"));
  return {};
}

// Builds the message for a value of the wrong type. A scalar is parsed so that it can be quoted,
// which puts the position at its end: "12" where a string is wanted gives "integer `12`" at column
// 2. If that parse fails, its own error is returned instead. An array or object is only named, not
// parsed, and the position is its opening bracket.
std::string Reader::invalid_type(std::string_view expected) {
  skip_ws();
  auto c = peek();
  if (!c) return error("EOF while parsing a value");
  std::string what;
  if (*c == '[') {
    what = "sequence";
  } else if (*c == '{') {
    what = "map";
  } else {
    auto v = value();
    if (!v) return v.error();
    what = describe(*v);
    return error("invalid type: " + what + ", expected " + std::string(expected));
  }
  return peek_error("invalid type: " + what + ", expected " + std::string(expected));
}

}  // namespace pallo_client::json_reader
