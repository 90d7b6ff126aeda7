// Reading forge answers straight into records: nlohmann's SAX parser drives a decoder
// that builds the record as the values arrive, with the same outcome as the document
// path (parse, then decode_record/decode_list): fields in the record's order, unknown
// ones dropped (their values still checked as JSON), absent ones null, a wrong type a
// failure. Free-form objects (maps, untyped values) get the document path's ascending
// key order, the last of duplicate keys winning; so does a record field given twice.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "rivozud-api/records.hpp"
#include "rivozud-api/tables.hpp"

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

class Reader {
 public:
  using string_t = std::string;
  using number_integer_t = std::int64_t;
  using number_unsigned_t = std::uint64_t;
  using number_float_t = double;
  using binary_t = Json::binary_t;

  Reader(std::uint16_t root_type) : root_type_(root_type) {}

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

  bool number_float(double v, const std::string&) {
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

  bool binary(binary_t&) { return true; }  // not produced by JSON text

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

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    failed_ = true;
    return false;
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
    Reader reader(def->type);
    if (as_list) reader.set_list(def->type);
    bool ok = Json::sax_parse(body.data(), body.data() + body.size(), &reader);
    if (!ok || reader.failed()) return std::unexpected(bad_structure);
    return std::move(reader.result());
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
