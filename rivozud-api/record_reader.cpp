// Reading forge answers straight into records: a strict JSON reader drives a decoder
// that builds the record as the values arrive, with the same outcome as the document
// path (parse, then decode_record/decode_list): fields in the record's order, unknown
// ones dropped (their values still checked as JSON), absent ones null, a wrong type a
// failure. Free-form objects (maps, untyped values) get the document path's ascending
// key order, the last of duplicate keys winning; so does a record field given twice.
#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "rivozud-api/records.hpp"
#include "rivozud-api/tables.hpp"
#include "support/utf8.hpp"

namespace rivozud {
namespace {

using tables::TypeKind;

// Pseudo type indices beside the generated ones.
constexpr std::uint16_t kAny = 0xFFFF;   // any JSON value (inside untyped values)
constexpr std::uint16_t kList = 0xFFFE;  // the answer of read_list: an array of records

struct Entry {
  std::string key;
  Json value;
  bool bad = false;
};

struct Frame {
  enum class Kind : std::uint8_t { Record, Array, Object, Skip };
  Kind kind = Kind::Skip;
  bool bad = false;                     // Array: an element was of the wrong type
  bool nullable = true;                 // Array: whether null elements are fine
  std::uint16_t type = 0;               // Record: definition; Array, Object: element type
  Json* out = nullptr;                  // the value being built (Object: its destination)
  int field = -1;                       // Record: the field being read, -1 for an unknown key
  std::size_t skip = 0;                 // Skip: open containers
  std::vector<std::uint16_t> bad_fields;  // Record: fields currently holding a wrong type
  std::vector<Entry> entries;           // Object: members in arrival order
};
static_assert(std::is_nothrow_move_constructible_v<Frame>, "frames move when the stack grows");

// Builds the record from the values the text parser hands over (the calls of a SAX
// handler), checking each against the type its place in the record asks for.
class Builder {
 public:
  explicit Builder(std::uint16_t root_type) : root_type_(root_type) {}

  Json& result() { return root_; }
  bool failed() const { return failed_; }

  bool null() {
    Slot s;
    if (!slot(s)) return true;
    if (!s.nullable) return bad();
    *s.dst = nullptr;
    return true;
  }

  bool boolean(bool v) {
    Slot s;
    if (!slot(s)) return true;
    auto k = kind(s.type);
    if (k != TypeKind::Any && k != TypeKind::Bool) return bad();
    *s.dst = v;
    return true;
  }

  // Negative numbers only (the parser gives non-negative ones to number_unsigned).
  bool number_integer(std::int64_t v) {
    Slot s;
    if (!slot(s)) return true;
    switch (kind(s.type)) {
      case TypeKind::Any:
      case TypeKind::Number:
      case TypeKind::Int64:
        *s.dst = v;
        return true;
      case TypeKind::UInt64:
        if (v < 0) return bad();
        *s.dst = static_cast<std::uint64_t>(v);
        return true;
      default:
        return bad();
    }
  }

  bool number_unsigned(std::uint64_t v) {
    Slot s;
    if (!slot(s)) return true;
    switch (kind(s.type)) {
      case TypeKind::Any:
      case TypeKind::Number:
      case TypeKind::UInt64:
        *s.dst = v;
        return true;
      case TypeKind::Int64:
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return bad();
        *s.dst = static_cast<std::int64_t>(v);
        return true;
      default:
        return bad();
    }
  }

  bool number_float(double v) {
    Slot s;
    if (!slot(s)) return true;
    auto k = kind(s.type);
    if (k != TypeKind::Any && k != TypeKind::Number) return bad();
    *s.dst = v;
    return true;
  }

  bool string(std::string& v) {
    Slot s;
    if (!slot(s)) return true;
    auto k = kind(s.type);
    if (k != TypeKind::Any && k != TypeKind::String) return bad();
    *s.dst = std::move(v);
    return true;
  }

  bool start_object(std::size_t) {
    if (top() && top()->kind == Frame::Kind::Skip) return ++top()->skip, true;
    Slot s;
    if (!slot(s)) return skip();
    switch (kind(s.type)) {
      case TypeKind::Record: {
        const auto& def = defs_[types_[s.type].arg];
        Frame* f = push(Frame::Kind::Record);
        if (!f) return false;
        f->type = types_[s.type].arg;
        f->out = s.dst;
        *s.dst = Json::object();
        auto& obj = s.dst->get_ref<Json::object_t&>();
        obj.reserve(def.field_count);
        for (std::uint16_t i = 0; i < def.field_count; ++i)
          obj.push_back({std::string(fields_[def.first_field + i].name), Json()});
        return true;
      }
      case TypeKind::Map:
      case TypeKind::AnyObject:
      case TypeKind::Any: {
        auto k = kind(s.type);
        Frame* f = push(Frame::Kind::Object);
        if (!f) return false;
        f->type = k == TypeKind::Map ? types_[s.type].arg : kAny;
        f->out = s.dst;
        return true;
      }
      default:
        return bad() && skip();
    }
  }

  bool key(std::string& k) {
    Frame* f = top();
    if (f->kind == Frame::Kind::Record) {
      f->field = find_field(*f, k);
      if (f->field >= 0) {
        // A field given again replaces the earlier value, wrong type or not.
        auto& bf = f->bad_fields;
        bf.erase(std::remove(bf.begin(), bf.end(), static_cast<std::uint16_t>(f->field)), bf.end());
      }
    } else if (f->kind == Frame::Kind::Object) {
      f->entries.push_back({std::move(k), Json(), false});
    }
    return true;
  }

  bool end_object() {
    Frame* f = top();
    if (f->kind == Frame::Kind::Skip) return end_skip();
    bool was_bad = false;
    if (f->kind == Frame::Kind::Record) {
      was_bad = !f->bad_fields.empty();
    } else {
      was_bad = finish_object(*f);
    }
    pop();
    return was_bad ? bad() : true;
  }

  bool start_array(std::size_t) {
    if (top() && top()->kind == Frame::Kind::Skip) return ++top()->skip, true;
    Slot s;
    if (!slot(s)) return skip();
    std::uint16_t element;
    bool nullable = true;
    if (s.type == kList) {
      element = root_definition_type_;
      nullable = false;  // a list's entries are records: null is not a record
    } else if (kind(s.type) == TypeKind::Array) {
      element = types_[s.type].arg;
    } else if (kind(s.type) == TypeKind::Any) {
      element = kAny;
    } else {
      return bad() && skip();
    }
    Frame* f = push(Frame::Kind::Array);
    if (!f) return false;
    f->type = element;
    f->nullable = nullable;
    f->out = s.dst;
    *s.dst = Json::array();
    return true;
  }

  bool end_array() {
    Frame* f = top();
    if (f->kind == Frame::Kind::Skip) return end_skip();
    bool was_bad = f->bad;
    pop();
    return was_bad ? bad() : true;
  }

  void set_list(std::uint16_t definition_type) {
    root_type_ = kList;
    root_definition_type_ = definition_type;
  }

 private:
  struct Slot {
    Json* dst = nullptr;
    std::uint16_t type = kAny;
    bool nullable = true;
  };

  Frame* top() { return depth_ ? &stack_[depth_ - 1] : nullptr; }

  // Where the next value goes and what it must be; false: the value is not kept.
  bool slot(Slot& s) {
    Frame* f = top();
    if (!f) {
      s = {&root_, resolve(root_type_), false};
      return true;
    }
    switch (f->kind) {
      case Frame::Kind::Record: {
        if (f->field < 0) return false;
        const auto& def = defs_[f->type];
        auto& obj = f->out->get_ref<Json::object_t&>();
        s = {&(obj.begin() + f->field)->second, resolve(fields_[def.first_field + f->field].type), true};
        return true;
      }
      case Frame::Kind::Array: {
        auto& arr = f->out->get_ref<Json::array_t&>();
        arr.emplace_back();
        s = {&arr.back(), resolve(f->type), f->nullable};
        return true;
      }
      case Frame::Kind::Object:
        s = {&f->entries.back().value, resolve(f->type), true};
        return true;
      case Frame::Kind::Skip:
        return false;
    }
    return false;
  }

  // The value just given (or the container just closed) has the wrong type.
  bool bad() {
    Frame* f = top();
    if (!f) {
      failed_ = true;
      return false;  // nothing can mend the answer itself: stop reading
    }
    switch (f->kind) {
      case Frame::Kind::Record: f->bad_fields.push_back(static_cast<std::uint16_t>(f->field)); break;
      case Frame::Kind::Array: f->bad = true; break;
      case Frame::Kind::Object: f->entries.back().bad = true; break;
      case Frame::Kind::Skip: break;
    }
    return true;
  }

  std::uint16_t resolve(std::uint16_t t) const {
    while (t < types_.size() && types_[t].kind == TypeKind::Ref) t = defs_[types_[t].arg].type;
    return t;
  }

  TypeKind kind(std::uint16_t resolved) const {
    if (resolved == kList) return TypeKind::Array;  // start_array tells the two apart
    return resolved < types_.size() ? types_[resolved].kind : TypeKind::Any;
  }

  int find_field(const Frame& f, std::string_view name) const {
    const auto& def = defs_[f.type];
    auto first = fields_.begin() + def.first_field;
    auto last = first + def.field_count;
    // Answers usually list fields in one fixed order: try the one after the last first.
    auto next = first + (f.field + 1);
    if (f.field + 1 < def.field_count && next->name == name) return f.field + 1;
    auto it = std::lower_bound(first, last, name,
                               [](const tables::Field& a, std::string_view n) { return a.name < n; });
    if (it == last || it->name != name) return -1;
    return static_cast<int>(it - first);
  }

  // Members in ascending key order, the last of equal keys winning; true when a kept
  // member has the wrong type.
  static bool finish_object(Frame& f) {
    auto& es = f.entries;
    std::stable_sort(es.begin(), es.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    Json obj = Json::object();
    auto& m = obj.get_ref<Json::object_t&>();
    m.reserve(es.size());
    bool was_bad = false;
    for (std::size_t i = 0; i < es.size(); ++i) {
      if (i + 1 < es.size() && es[i + 1].key == es[i].key) continue;
      was_bad = was_bad || es[i].bad;
      m.push_back({std::move(es[i].key), std::move(es[i].value)});
    }
    es.clear();
    if (!was_bad) *f.out = std::move(obj);
    return was_bad;
  }

  Frame* push(Frame::Kind k) {
    if (depth_ >= kMaxDepth) {
      failed_ = true;
      return nullptr;
    }
    if (depth_ == stack_.size()) stack_.emplace_back();
    Frame& f = stack_[depth_++];
    f.kind = k;
    f.bad = false;
    f.nullable = true;
    f.field = -1;
    f.skip = 0;
    f.bad_fields.clear();
    f.entries.clear();
    return &f;
  }

  void pop() { --depth_; }

  // A container that is not kept: only its syntax is checked. One frame stands for all
  // of its nesting, so skipped values do not count towards the depth limit.
  bool skip() {
    if (depth_ == stack_.size()) stack_.emplace_back();
    Frame& f = stack_[depth_++];
    f.kind = Frame::Kind::Skip;
    f.skip = 1;
    return true;
  }

  bool end_skip() {
    if (--top()->skip == 0) {
      pop();
    }
    return true;
  }

  std::span<const tables::TypeNode> types_ = tables::types();
  std::span<const tables::Field> fields_ = tables::fields();
  std::span<const tables::Definition> defs_ = tables::definitions();
  std::uint16_t root_type_;
  std::uint16_t root_definition_type_ = 0;
  Json root_;
  std::vector<Frame> stack_;
  std::size_t depth_ = 0;
  bool failed_ = false;
};

// A strict JSON reader over the whole text, calling the handler as nlohmann's SAX
// parser would, and accepting exactly what nlohmann::json::parse accepts: RFC 8259
// without comments, a leading UTF-8 byte order mark, nothing after the value but
// white space (or a NUL byte, where nlohmann stops reading), strings of well-formed
// UTF-8 with paired surrogate escapes, integers that fit 64 bits as integers and
// every other number as a finite double. Written by hand because nlohmann's lexer,
// built for any input source, takes most of the time of reading a large listing.
template <class Handler>
class TextParser {
 public:
  TextParser(std::string_view text, Handler& h)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()), h_(h) {}

  bool parse() {
    if (p_ < end_ && *p_ == 0xEF) {
      if (end_ - p_ < 3 || p_[1] != 0xBB || p_[2] != 0xBF) return false;
      p_ += 3;
    }
    ws();
    if (!value()) return false;
    while (!open_.empty()) {
      ws();
      const bool array = open_.back() == '[';
      const unsigned char close = array ? ']' : '}';
      if (p_ == end_) return false;
      if (*p_ == close) {  // right after the opening bracket or after a value
        ++p_;
        open_.pop_back();
        just_opened_ = false;
        if (!(array ? h_.end_array() : h_.end_object())) return false;
        continue;
      }
      if (!just_opened_) {
        if (*p_ != ',') return false;
        ++p_;
        ws();
      }
      just_opened_ = false;
      if (!array) {
        if (p_ == end_ || *p_ != '"' || !string()) return false;
        if (!h_.key(buf_)) return false;
        ws();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        ws();
      }
      if (!value()) return false;
    }
    ws();
    return p_ == end_ || *p_ == '\0';
  }

 private:
  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    return true;
  }

  bool value() {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
      case '[': {
        const unsigned char c = *p_++;
        open_.push_back(c);
        just_opened_ = true;
        return c == '{' ? h_.start_object(std::size_t(-1)) : h_.start_array(std::size_t(-1));
      }
      case '"':
        return string() && h_.string(buf_);
      case 't':
        return literal("true") && h_.boolean(true);
      case 'f':
        return literal("false") && h_.boolean(false);
      case 'n':
        return literal("null") && h_.null();
      default:
        return number();
    }
  }

  static bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

  bool number() {
    const unsigned char* start = p_;
    const bool negative = p_ < end_ && *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !digit(*p_)) return false;
    if (*p_++ != '0')
      while (p_ < end_ && digit(*p_)) ++p_;
    bool integer = true;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
      integer = false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
      integer = false;
    }
    const char* first = reinterpret_cast<const char*>(start);
    const char* last = reinterpret_cast<const char*>(p_);
    if (integer) {
      // An integer too large for 64 bits is read as a double, as nlohmann does.
      if (negative) {
        std::int64_t v;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) return h_.number_integer(v);
      } else {
        std::uint64_t v;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) return h_.number_unsigned(v);
      }
    }
    // strtod, like nlohmann, with the locale's decimal point; underflow gives 0 or a
    // subnormal, overflow (an infinity) is an error.
    std::string token(first, last);
    if (char dp = *std::localeconv()->decimal_point; dp != '.') std::replace(token.begin(), token.end(), '.', dp);
    double d = std::strtod(token.c_str(), nullptr);
    if (!std::isfinite(d)) return false;
    return h_.number_float(d);
  }

  static int hex(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u"; -1 when they are not there.
  int code_unit() {
    if (end_ - p_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex(p_[i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    p_ += 4;
    return v;
  }

  // The string at p_ (opening quote) into buf_, unescaped.
  bool string() {
    buf_.clear();
    ++p_;
    const unsigned char* run = p_;  // plain bytes not yet copied
    for (;;) {
      // Eight plain bytes at a time: none below 0x20, no '"', '\\' or byte >= 0x80.
      while (end_ - p_ >= 8) {
        std::uint64_t x;
        std::memcpy(&x, p_, 8);
        constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
        auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
        if ((x & highs) | ((x - ones * 0x20) & ~x & highs) | has_zero(x ^ (ones * '"')) |
            has_zero(x ^ (ones * '\\')))
          break;
        p_ += 8;
      }
      if (p_ == end_) return false;
      const unsigned char c = *p_;
      if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
        ++p_;
        continue;
      }
      if (c >= 0x80) {
        std::size_t n = support::utf8::sequence_length(p_, end_);
        if (n == 0) return false;
        p_ += n;
        continue;
      }
      if (c < 0x20) return false;
      buf_.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
      ++p_;
      if (c == '"') return true;
      // An escape.
      if (p_ == end_) return false;
      switch (*p_++) {
        case '"': buf_ += '"'; break;
        case '\\': buf_ += '\\'; break;
        case '/': buf_ += '/'; break;
        case 'b': buf_ += '\b'; break;
        case 'f': buf_ += '\f'; break;
        case 'n': buf_ += '\n'; break;
        case 'r': buf_ += '\r'; break;
        case 't': buf_ += '\t'; break;
        case 'u': {
          int cp = code_unit();
          if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            int low = code_unit();
            if (low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          support::utf8::append(buf_, static_cast<char32_t>(cp));
          break;
        }
        default:
          return false;
      }
      run = p_;
    }
  }

  const unsigned char* p_;
  const unsigned char* end_;
  Handler& h_;
  std::vector<unsigned char> open_;  // '{' or '[' per open container
  bool just_opened_ = false;         // nothing read yet in the innermost container
  std::string buf_;
};

Result<Json> read(std::string_view definition, std::string_view body, bool as_list) {
  const Error bad_structure{ErrorKind::BadStructure, 0, std::nullopt};
  try {
    const auto* def = tables::find_definition(definition);
    if (!def) {
      // Text that is not JSON is reported first, as when the text is parsed beforehand.
      if (!Json::accept(body)) return std::unexpected(bad_structure);
      return std::unexpected(
          Error{ErrorKind::Usage, 0, "unknown forge record `" + std::string(definition) + "`"});
    }
    Builder builder(def->type);
    if (as_list) builder.set_list(def->type);
    bool ok = TextParser<Builder>(body, builder).parse();
    if (!ok || builder.failed()) return std::unexpected(bad_structure);
    return std::move(builder.result());
  } catch (const std::exception&) {
    // Out of memory while building the record: the answer cannot be used.
    return std::unexpected(bad_structure);
  }
}

}  // namespace

Result<Json> read_record(std::string_view definition, std::string_view body) {
  return read(definition, body, false);
}

Result<Json> read_list(std::string_view definition, std::string_view body) {
  return read(definition, body, true);
}

}  // namespace rivozud
