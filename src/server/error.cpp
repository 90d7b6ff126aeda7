#include "server/error.hpp"

#include "support/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace server {

McpError internal(std::string message) { return {kInternalError, std::move(message)}; }
McpError invalid_request(std::string message) { return {kInvalidRequest, std::move(message)}; }
McpError invalid_params(std::string message) { return {kInvalidParams, std::move(message)}; }

namespace {

// A pretty writer giving exactly the bytes of nlohmann's dump(2, ' ', false, strict),
// without its per-character output calls. It runs twice over the value: once counting
// (Count = true), then writing into a string of exactly that size, so the text is
// allocated (and its memory first touched) once instead of along a chain of doublings,
// which is what a large answer mostly spent its time on. Whatever it cannot write
// itself (invalid UTF-8, binary values) is left to nlohmann, whose error text is then
// the answer.
template <bool Count>
class Writer {
 public:
  Writer() = default;
  Writer(char* out, std::size_t size) : pos_(out), end_(out + size) {}

  // Arrays and objects nested deeper than this are refused rather than written: the
  // writer (nlohmann's as well) recurses once per level, and a value nested many
  // thousands deep would exhaust the thread's stack.
  static constexpr std::size_t kMaxDepth = 2048;

  std::size_t counted() const { return count_; }
  bool too_deep() const { return too_deep_; }
  // Writing: every byte of the buffer written, none more.
  bool filled() const { return !overflow_ && pos_ == end_; }

  // Refused for nesting deeper than kMaxDepth (see too_deep()).
  template <class J>
  bool value(const J& v, std::size_t indent) {
    using nlohmann::detail::value_t;
    if ((v.is_object() || v.is_array()) && indent / 2 >= kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    switch (v.type()) {
      case value_t::object: {
        const auto& obj = v.template get_ref<const typename J::object_t&>();
        if (obj.empty()) return put("{}", 2), true;
        put('{');
        bool first = true;
        for (const auto& [key, member] : obj) {
          if (!first) put(',');
          first = false;
          newline(indent + 2);
          if (!string(key)) return false;
          put(": ", 2);
          if (!value(member, indent + 2)) return false;
        }
        newline(indent);
        put('}');
        return true;
      }
      case value_t::array: {
        const auto& arr = v.template get_ref<const typename J::array_t&>();
        if (arr.empty()) return put("[]", 2), true;
        put('[');
        bool first = true;
        for (const auto& item : arr) {
          if (!first) put(',');
          first = false;
          newline(indent + 2);
          if (!value(item, indent + 2)) return false;
        }
        newline(indent);
        put(']');
        return true;
      }
      case value_t::string:
        return string(v.template get_ref<const std::string&>());
      case value_t::boolean:
        if (v.template get<bool>()) return put("true", 4), true;
        return put("false", 5), true;
      case value_t::number_integer:
        number(v.template get<std::int64_t>());
        return true;
      case value_t::number_unsigned:
        number(v.template get<std::uint64_t>());
        return true;
      case value_t::number_float: {
        // Shortest round-trip form with nlohmann's own layout ("1.0", "1e+100", null
        // for non-finite values); rare in forge answers, so borrowed whole.
        std::string f = J(v.template get<double>()).dump();
        put(f.data(), f.size());
        return true;
      }
      case value_t::null:
        put("null", 4);
        return true;
      case value_t::binary:
      case value_t::discarded:
        return false;
    }
    return false;
  }

 private:
  void put(const char* s, std::size_t n) {
    if constexpr (Count) {
      count_ += n;
    } else {
      if (n > static_cast<std::size_t>(end_ - pos_)) {
        overflow_ = true;
        return;
      }
      std::memcpy(pos_, s, n);
      pos_ += n;
    }
  }
  void put(char c) { put(&c, 1); }
  void newline(std::size_t indent) {
    if constexpr (Count) {
      count_ += indent + 1;
    } else {
      if (indent + 1 > static_cast<std::size_t>(end_ - pos_)) {
        overflow_ = true;
        return;
      }
      *pos_ = '\n';
      std::memset(pos_ + 1, ' ', indent);
      pos_ += indent + 1;
    }
  }

  template <class N>
  void number(N n) {
    char buf[24];
    put(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, n).ptr - buf));
  }

  // Quoted and escaped: '"', '\\' and control characters escaped (\b \f \n \r \t, the
  // rest as \u00xx), everything else as it is. False on invalid UTF-8.
  bool string(const std::string& s) {
    put('"');
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    const auto* run = p;  // start of the bytes not yet copied
    while ((p = support::utf8::next_json_escape(p, end)) != end) {
      if (p == nullptr) return false;
      put(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
      char escape[6];
      put(escape, support::utf8::json_escape(*p, escape));
      run = ++p;
    }
    put(reinterpret_cast<const char*>(run), static_cast<std::size_t>(end - run));
    put('"');
    return true;
  }

  std::size_t count_ = 0;
  char* pos_ = nullptr;
  char* end_ = nullptr;
  bool overflow_ = false;
  bool too_deep_ = false;
};

constexpr std::string_view kTooDeep = "the answer is nested too deeply to be written as JSON";

template <class J>
ToolResult render(const J& value) {
  try {
    Writer<true> counter;
    if (counter.value(value, 0)) {
      std::string out;
      bool ok = false;
      out.resize_and_overwrite(counter.counted(), [&](char* buf, std::size_t n) -> std::size_t {
        try {  // nothing may leave this function by an exception
          Writer<false> writer(buf, n);
          ok = writer.value(value, 0) && writer.filled();
        } catch (...) {
          ok = false;
        }
        return ok ? n : 0;
      });
      if (ok) return out;
    }
    if (counter.too_deep()) return std::unexpected(internal(std::string(kTooDeep)));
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
