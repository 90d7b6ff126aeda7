#include "mcp/jsonrpc.hpp"

#include <cstdint>
#include <cstring>

#include "support/utf8.hpp"

namespace mcp::jsonrpc {
namespace {

bool valid_id(const nlohmann::json& id) { return id.is_string() || id.is_number(); }

// Builds the value like nlohmann's own reader, but stops at the first container past
// kMaxDepth, and keeps the text of number ids that a double would round.
class Reader : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
  using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;

 public:
  Reader(nlohmann::json& root, std::vector<std::string>& id_texts) : Base(root, false), id_texts_(id_texts) {}

  bool too_deep = false;

  bool start_object(std::size_t n) {
    // A message is an object at depth 0, or at depth 1 inside a top-level array.
    element();
    return open() && Base::start_object(n);
  }
  bool start_array(std::size_t n) {
    element();
    if (depth_ == 0) top_is_array_ = true;
    return open() && Base::start_array(n);
  }
  // A batch's elements that are not objects count too: id_texts is indexed like the array.
  bool null() { return element(), Base::null(); }
  bool boolean(bool v) { return element(), Base::boolean(v); }
  bool number_integer(nlohmann::json::number_integer_t v) { return element(), Base::number_integer(v); }
  bool number_unsigned(nlohmann::json::number_unsigned_t v) { return element(), Base::number_unsigned(v); }
  bool string(std::string& v) { return element(), Base::string(v); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool key(std::string& k) {
    id_next_ = k == "id" && depth_ == (top_is_array_ ? 2u : 1u);
    return Base::key(k);
  }
  bool number_float(double v, const std::string& lexeme) {
    element();
    if (id_next_) {
      std::size_t i = top_is_array_ ? element_ - 1 : 0;
      if (id_texts_.size() <= i) id_texts_.resize(i + 1);
      id_texts_[i] = lexeme;
    }
    return Base::number_float(v, lexeme);
  }

 private:
  void element() {
    if (depth_ == 1 && top_is_array_) ++element_;
  }
  bool open() {
    id_next_ = false;
    if (++depth_ > kMaxDepth) {
      too_deep = true;
      return false;
    }
    return true;
  }

  std::vector<std::string>& id_texts_;
  std::size_t depth_ = 0;
  std::size_t element_ = 0;
  bool top_is_array_ = false;
  bool id_next_ = false;
};

Id make_id(const nlohmann::json& value, std::string_view text) {
  if (!valid_id(value)) return {};
  return {value, text.empty() || !value.is_number() ? dump(value) : std::string(text)};
}

// Bytes that JSON text must escape inside a string: '"', '\\' and controls.
bool plain(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; }

// The escaped length of a valid UTF-8 text, or npos when it is not valid.
std::size_t escaped_size(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  std::size_t extra = 0;
  char escape[6];
  while ((p = support::utf8::next_json_escape(p, end)) != end) {
    if (p == nullptr) return std::string_view::npos;
    extra += support::utf8::json_escape(*p++, escape) - 1;
  }
  return s.size() + extra;
}

// Writes the escaped form of a valid UTF-8 text (escaped_size bytes); the same escapes
// as nlohmann's writer without ensure_ascii.
char* write_escaped(char* out, std::string_view s) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (plain(c)) continue;
    if (i > run) std::memcpy(out, s.data() + run, i - run);
    out += i - run;
    run = i + 1;
    out += support::utf8::json_escape(c, out);
  }
  if (s.size() > run) std::memcpy(out, s.data() + run, s.size() - run);
  return out + (s.size() - run);
}

constexpr std::string_view kHead = R"({"jsonrpc":"2.0","id":)";

}  // namespace

std::string_view describe(ParseFailure f) { return f == ParseFailure::too_deep ? kTooDeep : kNotJson; }

std::expected<Parsed, ParseFailure> parse(std::string_view text) {
  Parsed out;
  Reader reader(out.value, out.id_texts);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (reader.too_deep) return std::unexpected(ParseFailure::too_deep);
  if (!ok || reader.is_errored()) return std::unexpected(ParseFailure::not_json);
  return out;
}

Message classify(nlohmann::json&& m, std::string_view id_text) {
  if (m.is_array()) return Invalid{{}, "Invalid Request: batches are not supported"};
  if (!m.is_object()) return Invalid{{}, "Invalid Request: a message must be a JSON object"};

  // A response (ours never asks for one, but a peer may answer an error we sent with
  // its own, id null included) is never answered, whatever else is wrong with it:
  // answering it could start an endless exchange of errors.
  if (!m.contains("method") && (m.contains("result") || m.contains("error"))) {
    auto it = m.find("id");
    return Response{it != m.end() && valid_id(*it) ? *it : nlohmann::json(nullptr)};
  }

  Id id;
  bool has_id = false;
  if (auto it = m.find("id"); it != m.end()) {
    has_id = true;
    id = make_id(*it, id_text);
  }
  auto version = m.find("jsonrpc");
  if (version == m.end() || *version != "2.0") return Invalid{std::move(id), "Invalid Request: jsonrpc must be \"2.0\""};
  if (has_id && !valid_id(m["id"])) return Invalid{{}, "Invalid Request: id must be a string or a number"};

  auto method = m.find("method");
  if (method == m.end()) return Invalid{std::move(id), "Invalid Request: method is missing"};
  if (!method->is_string()) return Invalid{std::move(id), "Invalid Request: method must be a string"};

  nlohmann::json params = nullptr;
  if (auto p = m.find("params"); p != m.end()) {
    if (!p->is_object() && !p->is_null()) return Invalid{std::move(id), "Invalid Request: params must be an object"};
    params = std::move(*p);
  }
  if (has_id) return Request{std::move(id), method->get<std::string>(), std::move(params)};
  return Notification{method->get<std::string>(), std::move(params)};
}

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string result(std::string_view id, std::string_view raw_result) {
  std::string out;
  out.reserve(kHead.size() + id.size() + raw_result.size() + 12);
  out += kHead;
  out += id;
  out += R"(,"result":)";
  out += raw_result;
  out += '}';
  return out;
}

std::string error(std::string_view id, int code, std::string_view message) {
  std::string out(kHead);
  out += id;
  out += R"(,"error":{"code":)";
  out += std::to_string(code);
  out += R"(,"message":)";
  out += dump(nlohmann::json(std::string(message)));
  out += "}}";
  return out;
}

std::string text_result(std::string_view id, std::string_view text) {
  constexpr std::string_view kOpen = R"(,"result":{"content":[{"type":"text","text":")";
  constexpr std::string_view kClose = R"("}],"isError":false}})";
  std::size_t escaped = escaped_size(text);
  if (escaped == std::string_view::npos) {
    // Not valid UTF-8 (a raw file's bytes): the writer replaces what it cannot write.
    std::string content = R"({"content":[{"type":"text","text":)";
    content += dump(nlohmann::json(std::string(text)));
    content += R"(}],"isError":false})";
    return result(id, content);
  }
  std::string out;
  out.resize_and_overwrite(kHead.size() + id.size() + kOpen.size() + escaped + kClose.size(),
                           [&](char* p, std::size_t n) {
                             char* q = p;
                             auto put = [&](std::string_view s) {
                               if (!s.empty()) q = static_cast<char*>(std::memcpy(q, s.data(), s.size())) + s.size();
                             };
                             put(kHead);
                             put(id);
                             put(kOpen);
                             q = write_escaped(q, text);
                             put(kClose);
                             return n;
                           });
  return out;
}

}  // namespace mcp::jsonrpc
