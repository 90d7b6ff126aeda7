#include "server/params.hpp"

#include <charconv>
#include <cmath>

#include <unictype.h>

#include "support/utf8.hpp"

namespace server::params {

namespace {

// Shortest text that reads back as the same double; a whole number keeps ".0" and
// exponents have no "+" or leading zeros (1e20, 2.5e-7).
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, end);
  auto e = s.find('e');
  if (e == std::string::npos) {
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  std::string mant = s.substr(0, e);
  std::string exp = s.substr(e + 1);
  bool neg = !exp.empty() && exp[0] == '-';
  if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.erase(0, 1);
  exp.erase(0, std::min(exp.find_first_not_of('0'), exp.size() - 1));
  return mant + "e" + (neg ? "-" : "") + exp;
}

// A character that does not print on its own: controls, format characters (soft hyphen,
// zero-width space, BOM), the line and paragraph separators, unassigned and private-use
// code points, and the marks that extend the character before them (U+FFFD stays
// escaped as well: it may stand for bytes that were not text).
bool hidden(char32_t cp) {
  if (support::utf8::is_control(cp) || cp == support::utf8::kReplacement) return true;
  if (cp < 0xa0) return false;
  static const uc_general_category_t kHidden = uc_general_category_or(
      uc_general_category_or(uc_general_category_or(UC_CATEGORY_Cf, UC_CATEGORY_Cn), UC_CATEGORY_Co),
      uc_general_category_or(UC_CATEGORY_Zl, UC_CATEGORY_Zp));
  return uc_is_general_category(cp, kHidden) || uc_is_property_grapheme_extend(cp);
}

// A string as the decoder quotes it: \" \\ \t \r \n \0 escaped, characters that do
// not print on their own as \u{hex}, everything else as it is.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, len] = support::utf8::decode_one(s, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (hidden(cp)) {
          char buf[16];
          auto [end, ec] = std::to_chars(buf, buf + sizeof buf, cp, 16);
          out += "\\u{" + std::string(buf, end) + "}";
        } else {
          out.append(s, i, len);
        }
    }
    i += len;
  }
  return out + "\"";
}

}  // namespace

std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
    case nlohmann::json::value_t::string: return "string " + quoted(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "unknown";
  }
}

std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

std::string invalid_value(const nlohmann::json& v, std::string_view expected) {
  return "invalid value: " + describe(v) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

nlohmann::json empty_schema() { return {{"type", "object"}, {"properties", nlohmann::json::object()}}; }

}  // namespace server::params
