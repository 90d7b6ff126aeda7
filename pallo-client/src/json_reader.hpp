// A streaming JSON reader that words its errors the way the pallo client's own
// reader does ("missing field `hosts` at line 1 column 2"), so both programs report
// a broken keys.json alike. Positions count lines from 1 and bytes within the line;
// an error sits at the last byte consumed.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pallo_client::json_reader {

// A value read in full (an object or array kept whole, as the login objects are).
struct Node {
  enum class Kind { null, boolean, unsigned_int, signed_int, floating, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string text;
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;  // in document order, repeats kept
};

// "integer `5`", "string \"x\"", "map", ... : how error texts describe a value.
std::string describe(const Node& node);

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // An error text with the current position appended.
  std::string error(std::string_view message) const;
  // An error at the next byte (counted as if consumed).
  std::string peek_error(std::string_view message) const;

  void skip_ws();
  std::optional<char> peek() const {
    return pos_ < text_.size() ? std::optional<char>(text_[pos_]) : std::nullopt;
  }
  void eat();

  // Reads one whole value; the error text carries its position.
  std::expected<Node, std::string> value();
  std::expected<std::string, std::string> string();  // at an opening quote

  // The object and array walks of a streaming decoder.
  // Before the first member: true when a key follows (the reader is at its quote).
  std::expected<bool, std::string> next_key(bool& first);
  std::expected<void, std::string> colon();
  std::expected<bool, std::string> next_element(bool& first);
  // After a decoder is done with an object/array: consumes the closing bracket.
  std::expected<void, std::string> end_object();
  std::expected<void, std::string> end_array();
  // After the top-level value: only white space may follow.
  std::expected<void, std::string> end();

  // An invalid-type error for the value at hand, worded "invalid type: {}, expected {}".
  // Scalars are consumed first; at "[" or "{" nothing is consumed.
  std::string invalid_type(std::string_view expected);

  int depth = 0;

 private:
  std::expected<Node, std::string> number();
  std::expected<void, std::string> ident(std::string_view rest);
  std::pair<std::size_t, std::size_t> position(std::size_t consumed) const;

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace pallo_client::json_reader
