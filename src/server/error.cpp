#include "server/error.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>

namespace server {

McpError internal(std::string message) { return {kInternalError, std::move(message)}; }
McpError invalid_request(std::string message) { return {kInvalidRequest, std::move(message)}; }
McpError invalid_params(std::string message) { return {kInvalidParams, std::move(message)}; }

namespace {

// A pretty writer giving exactly the bytes of nlohmann's dump(2, ' ', false, strict),
// without its per-character output calls. Whatever it cannot write itself (invalid
// UTF-8, binary values) is left to nlohmann, whose error text is then the answer.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  template <class J>
  bool value(const J& v, std::size_t indent) {
    using nlohmann::detail::value_t;
    switch (v.type()) {
      case value_t::object: {
        const auto& obj = v.template get_ref<const typename J::object_t&>();
        if (obj.empty()) {
          out_ += "{}";
          return true;
        }
        out_ += "{\n";
        bool first = true;
        for (const auto& [key, member] : obj) {
          if (!first) out_ += ",\n";
          first = false;
          out_.append(indent + 2, ' ');
          if (!string(key)) return false;
          out_ += ": ";
          if (!value(member, indent + 2)) return false;
        }
        out_ += '\n';
        out_.append(indent, ' ');
        out_ += '}';
        return true;
      }
      case value_t::array: {
        const auto& arr = v.template get_ref<const typename J::array_t&>();
        if (arr.empty()) {
          out_ += "[]";
          return true;
        }
        out_ += "[\n";
        bool first = true;
        for (const auto& item : arr) {
          if (!first) out_ += ",\n";
          first = false;
          out_.append(indent + 2, ' ');
          if (!value(item, indent + 2)) return false;
        }
        out_ += '\n';
        out_.append(indent, ' ');
        out_ += ']';
        return true;
      }
      case value_t::string:
        return string(v.template get_ref<const std::string&>());
      case value_t::boolean:
        out_ += v.template get<bool>() ? "true" : "false";
        return true;
      case value_t::number_integer:
        number(v.template get<std::int64_t>());
        return true;
      case value_t::number_unsigned:
        number(v.template get<std::uint64_t>());
        return true;
      case value_t::number_float:
        // Shortest round-trip form with nlohmann's own layout ("1.0", "1e+100", null
        // for non-finite values); rare in forge answers, so borrowed whole.
        out_ += J(v.template get<double>()).dump();
        return true;
      case value_t::null:
        out_ += "null";
        return true;
      case value_t::binary:
      case value_t::discarded:
        return false;
    }
    return false;
  }

 private:
  template <class N>
  void number(N n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, r.ptr);
  }

  // Quoted and escaped: '"', '\\' and control characters escaped (\b \f \n \r \t, the
  // rest as \u00xx), everything else as it is. False on invalid UTF-8.
  bool string(const std::string& s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_ += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    const auto* run = p;  // start of the bytes not yet copied
    while (p < end) {
      // Eight plain bytes at a time: none below 0x20, none '"', '\\' or >= 0x80.
      while (end - p >= 8) {
        std::uint64_t x;
        std::memcpy(&x, p, 8);
        constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
        auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
        std::uint64_t special = (x & highs) | ((x - ones * 0x20) & ~x & highs) |
                                has_zero(x ^ (ones * '"')) | has_zero(x ^ (ones * '\\'));
        if (special) break;
        p += 8;
      }
      if (p == end) break;
      unsigned char c = *p;
      if (c >= 0x80) {
        std::size_t n = utf8_length(p, end);
        if (n == 0) return false;
        p += n;
        continue;
      }
      if (c >= 0x20 && c != '"' && c != '\\') {
        ++p;
        continue;
      }
      out_.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default: {
          const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out_.append(esc, sizeof esc);
        }
      }
      run = ++p;
    }
    out_.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    out_ += '"';
    return true;
  }

  // Length of the well-formed UTF-8 sequence at p (lead byte >= 0x80), 0 if there is
  // none: no overlong forms, no surrogates, nothing above U+10FFFF.
  static std::size_t utf8_length(const unsigned char* p, const unsigned char* end) {
    auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
      return p + i < end && p[i] >= lo && p[i] <= hi;
    };
    unsigned char c = p[0];
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
  }

  std::string& out_;
};

template <class J>
ToolResult render(const J& value) {
  try {
    std::string out;
    out.reserve(4096);
    if (Writer(out).value(value, 0)) return out;
    // Invalid UTF-8 or a binary value: nlohmann's own writer decides (and words the error).
    return value.dump(2, ' ', false, J::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(internal(e.what()));
  } catch (const std::exception& e) {
    return std::unexpected(internal(e.what()));
  }
}

}  // namespace

ToolResult json(const nlohmann::json& value) { return render(value); }
ToolResult json(const nlohmann::ordered_json& value) { return render(value); }

}  // namespace server
