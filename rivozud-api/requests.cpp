// The forge client's requests: the request builder (path template, query, paging
// values, bodies, multipart), status mapping and error kinds, paging by the forge's
// totals, and decoding answers as records. The exchange itself is transport.cpp's.
#include "rivozud-api/client.hpp"
#include "rivozud-api/records.hpp"

#include <algorithm>
#include <charconv>
#include <climits>

#include "rivozud-api/detail.hpp"
#include "rivozud-api/tables.hpp"
#include "support/random.hpp"
#include "support/url.hpp"
#include "support/utf8.hpp"

namespace rivozud {
namespace {

using detail::make_error;
using detail::trim;

// Builds forge requests piece by piece, sends them and turns the answers into records, text,
// counts or error values. Builder calls only store what they are given; a mistake made there is
// kept and reported when the request is sent. Each finishing call goes through send(), which fills
// the path, finds the endpoint by method and template, adds the query, hands over to the client
// and sorts the status into success or an error kind. Only a success reaches the decoding step,
// whose errors then receive the answer's status. Sending leaves the request unchanged, which lets
// paging send it repeatedly.
constexpr std::string_view kBadStructure = "the response from rivozud was not properly structured";
constexpr std::string_view kTooLarge = "the response from rivozud exceeded the 256 MiB limit";
static_assert(kMaxAnswerBytes == 256u * 1024 * 1024, "kTooLarge names the limit");

// The characters of a multipart boundary's random tail.
constexpr std::string_view kBoundaryAlphabet = "0123456789ABCDEF";

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a blank is "+".
void form_encode(std::string& out, std::string_view s) {
  // Works byte by byte, so a multi-byte UTF-8 character is escaped one byte at a time. "a b"
  // becomes "a+b", and a "~" is escaped because it is not in the set that stays.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_')
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      support::append_percent_encoded(out, c);
  }
}

// A signed 64-bit decimal number: an optional sign and digits only.
std::optional<std::int64_t> parse_total(std::string_view s) {
  // The sign is taken off by hand because from_chars accepts no "+" at all and no "-" for an
  // unsigned target. The digit test then refuses a second sign, inner blanks and an empty rest, so
  // "+" alone is no number.
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // The magnitude is read unsigned because that of INT64_MIN, 9223372036854775808, does not fit
  // the signed type.
  std::uint64_t magnitude = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // from_chars reports an error for digits beyond the unsigned 64-bit range, which would otherwise
  // leave magnitude at 0.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  constexpr std::uint64_t max = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > max + 1) return std::nullopt;
    // INT64_MIN is returned by name, since its magnitude cannot be held as a positive signed value
    // and then negated. "-5" takes the ordinary branch and gives -5.
    return magnitude == max + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > max) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace

// The views point at string literals and so stay valid for the life of the program. A status not
// listed gives an empty phrase, not an error.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// Falls into three groups: kinds with a label that gain ": message" when one is set, kinds with a
// fixed text that ignore the message, and kinds whose message is the whole text. A Validation
// error with the message "bad name" reads "validation failed: bad name", and without one just
// "validation failed".
std::string Error::display() const {
  auto with_message = [&](std::string kind) {
    if (message) return kind + ": " + *message;
    return kind;
  };
  switch (kind) {
    case ErrorKind::Api: return with_message("api error");
    case ErrorKind::AccessDenied: return with_message("access denied");
    case ErrorKind::InvalidTopics: return with_message("invalid topics");
    case ErrorKind::NotFound: return with_message("not found");
    case ErrorKind::RepoArchived: return with_message("repo archived");
    case ErrorKind::Unauthorized: return with_message("unauthorized");
    case ErrorKind::Validation: return with_message("validation failed");
    case ErrorKind::Status: return with_message("status code " + std::to_string(status));
    case ErrorKind::UnexpectedStatus:
      return "unexpected status code " + std::to_string(status) + " " + std::string(reason_phrase(status));
    case ErrorKind::BadStructure: return std::string(kBadStructure);
    case ErrorKind::TooLarge: return std::string(kTooLarge);
    case ErrorKind::AuthTooLong: return "the provided authorization was too long to accept";
    case ErrorKind::NoHost: return "url must have a host";
    case ErrorKind::BadScheme: return "scheme must be http or https";
    case ErrorKind::NonAsciiKey: return "API key should be ascii";
    case ErrorKind::PathSegment: return "path segment `" + message.value_or("") + "` is not allowed";
    case ErrorKind::Cancelled: return std::string(kCancelled);
    case ErrorKind::Stalled:
    case ErrorKind::Overran:
    case ErrorKind::Transport:
    case ErrorKind::Usage: return message.value_or("request failed");
  }
  // Reached only for a kind value that no case above names.
  return message.value_or("request failed");
}

// Each of these hands the request its own copy of the client, so the request does not refer back
// to this object. The method text is also the first half of the endpoint lookup key and must match
// the table's upper-case spelling.
Request Client::get(std::string_view t, std::vector<PathArg> a) const { return Request(*this, "GET", std::string(t), std::move(a)); }
Request Client::post(std::string_view t, std::vector<PathArg> a) const { return Request(*this, "POST", std::string(t), std::move(a)); }
Request Client::put(std::string_view t, std::vector<PathArg> a) const { return Request(*this, "PUT", std::string(t), std::move(a)); }
Request Client::patch(std::string_view t, std::vector<PathArg> a) const { return Request(*this, "PATCH", std::string(t), std::move(a)); }
Request Client::del(std::string_view t, std::vector<PathArg> a) const { return Request(*this, "DELETE", std::string(t), std::move(a)); }

// ---- Request ------------------------------------------------------------------------

Request::Request(Client client, std::string method, std::string path_template, std::vector<PathArg> args)
    : client_(std::move(client)), method_(std::move(method)), template_(std::move(path_template)), args_(std::move(args)) {}

// Pairs are appended, so a repeated name is sent repeatedly and in call order. They are stored raw
// and encoded only in send(); encoding them beforehand would encode them twice.
Request& Request::query(std::string_view name, std::string_view value) {
  query_.emplace_back(std::string(name), std::string(value));
  return *this;
}
Request& Request::query(std::string_view name, std::int64_t value) {
  // The view refers to a temporary string that lives until the end of this statement, which is
  // enough because the called overload copies it.
  return query(name, std::string_view(std::to_string(value)));
}
Request& Request::query(std::string_view name, bool value) {
  // The explicit string_view is needed: a plain literal converts to bool more readily than to a
  // view, so the call would pick this same overload and recurse without end.
  return query(name, std::string_view(value ? "true" : "false"));
}
// Each value becomes its own pair under the same name, so "a" and "b" for x are sent as x=a&x=b.
// An empty list adds nothing.
Request& Request::query(std::string_view name, const std::vector<std::string>& values) {
  for (const auto& v : values) query(name, std::string_view(v));
  return *this;
}
// Page and limit are kept apart from the other query pairs so that pages() and count() can put
// their own values in their place.
Request& Request::page(std::int64_t page) {
  page_ = page;
  return *this;
}
Request& Request::limit(std::int64_t limit) {
  limit_ = limit;
  return *this;
}

// The value is serialized at once, so later changes to the caller's copy have no effect. The body
// setters share one slot, and a later call replaces both the bytes and the content type. The
// library's dump() throws on strings that are not valid UTF-8.
Request& Request::body(Json value) {
  body_ = value.dump();
  content_type_ = "application/json";
  return *this;
}
// Lets the result of option() be passed in without checking it first. A failure is remembered and
// send() returns it before anything goes out; setting a good body afterwards does not clear it.
Request& Request::body(Result<Json> value) {
  if (!value) {
    deferred_ = value.error();
    return *this;
  }
  return body(std::move(*value));
}
Request& Request::raw_body(std::string bytes, std::string content_type) {
  body_ = std::move(bytes);
  content_type_ = std::move(content_type);
  return *this;
}

Request& Request::multipart(std::vector<FormPart> parts) {
  // A boundary that cannot occur in the parts' bytes.
  std::string boundary;
  // Draws again until no part's bytes contain the boundary, since a match inside the data would
  // end that part early for the reader.
  for (;;) {
    // The 24 zeros are only room for the random characters, which overwrite exactly those last 24
    // places; the dashes before them stay.
    boundary = "------------------------" + std::string(24, '0');
    if (!support::random_chars(std::span(boundary).last(24), kBoundaryAlphabet)) {
      deferred_ = make_error(ErrorKind::Transport, 0, "no random bytes for a multipart boundary");
      return *this;
    }
    bool clash = std::any_of(parts.begin(), parts.end(),
                             [&](const FormPart& p) { return p.bytes.find(boundary) != std::string::npos; });
    if (!clash) break;
  }
  // Quotes and line breaks in names are escaped as HTML forms do.
  auto quote = [](std::string_view s) {
    std::string out;
    for (char ch : s) {
      if (ch == '"') out += "%22";
      else if (ch == '\r') out += "%0D";
      else if (ch == '\n') out += "%0A";
      else out += ch;
    }
    return out;
  };
  std::string out;
  for (const auto& p : parts) {
    // The line that opens a part is the boundary with two more dashes in front, so it is not the
    // same text as the boundary named in the content type.
    out += "--" + boundary + "\r\n";
    out += "Content-Disposition: form-data; name=\"" + quote(p.name) + "\"";
    if (p.filename) out += "; filename=\"" + quote(*p.filename) + "\"";
    out += "\r\n";
    if (p.content_type) out += "Content-Type: " + quote(*p.content_type) + "\r\n";
    // This empty line ends the part's headers. It is written even when there is no content type,
    // because the reader takes what follows as data.
    out += "\r\n";
    out += p.bytes;
    // This line break belongs to the next boundary line and not to the part's data, so the bytes
    // arrive with nothing added.
    out += "\r\n";
  }
  // The two trailing dashes mark the end of the body. With no parts at all, this line is the whole
  // body.
  out += "--" + boundary + "--\r\n";
  body_ = std::move(out);
  content_type_ = "multipart/form-data; boundary=" + boundary;
  return *this;
}

// Values fill the placeholders strictly from left to right; the names inside the braces are not
// looked at. "/repos/{owner}/{repo}" with "a" and "b" gives "/api/v1/repos/a/b", and swapping the
// values would swap them in the path without an error.
Result<std::string> Request::target() const {
  std::string path = "/api/v1";
  std::size_t next_arg = 0;
  std::string_view t = template_;
  while (!t.empty()) {
    auto open = t.find('{');
    if (open == std::string_view::npos) {
      path.append(t);
      break;
    }
    // The search starts at the opening brace, so a "}" standing before it is kept as ordinary
    // text.
    auto close = t.find('}', open);
    if (close == std::string_view::npos)
      return std::unexpected(make_error(ErrorKind::Usage, 0, "malformed path template " + template_));
    path.append(t.substr(0, open));
    if (next_arg >= args_.size())
      return std::unexpected(make_error(ErrorKind::Usage, 0, "too few path values for " + template_));
    const auto& v = args_[next_arg++].value();
    if (const auto* s = std::get_if<std::string>(&v)) {
      // "." and ".." would be read as dot segments by any URL resolver on the way.
      if (*s == "." || *s == "..") return std::unexpected(make_error(ErrorKind::PathSegment, 0, *s));
      support::append_path_segment(path, *s);
    } else {
      path += std::to_string(std::get<std::int64_t>(v));
    }
    t.remove_prefix(close + 1);
  }
  // Leftover values are refused as well as missing ones, so a template and its arguments that have
  // drifted apart fail before anything is sent.
  if (next_arg != args_.size())
    return std::unexpected(make_error(ErrorKind::Usage, 0, "too many path values for " + template_));
  return path;
}

// A kept builder error, a bad path and an unknown endpoint are returned in that order, before the
// client is called. The caller owns the byte budget in left and passes it by reference, which lets
// several sends draw on the same one. Without a sink, the body is expected in the returned
// response.
Result<Response> Request::send(bool with_page, std::optional<std::int64_t> page,
                               std::optional<std::int64_t> limit, std::size_t& left, const BodySink* sink) const {
  if (deferred_) return std::unexpected(*deferred_);
  auto path = target();
  if (!path) return std::unexpected(path.error());
  // The lookup uses the template and not the filled path, because the table is keyed by the
  // placeholder form.
  const auto* ep = tables::find_endpoint(method_, template_);
  if (!ep)
    return std::unexpected(make_error(ErrorKind::Usage, 0, "no forge endpoint " + method_ + " " + template_));

  // Scheme, host and port of the base URL: its path and user-info are not kept.
  std::string url = std::string(client_.base_.scheme()) + "://" + std::string(client_.base_.host());
  if (auto port = client_.base_.port()) url += ":" + std::to_string(*port);
  url += *path;
  std::string q;
  auto add = [&](std::string_view name, std::string_view value) {
    // The first pair brings the "?" and later ones the "&", so a request without pairs has no
    // trailing "?". A query q of "a b" with page 2 gives "?q=a+b&page=2".
    q += q.empty() ? '?' : '&';
    form_encode(q, name);
    q += '=';
    form_encode(q, value);
  };
  for (const auto& [name, value] : query_) add(name, value);
  if (with_page) {
    if (page) add("page", std::to_string(*page));
    if (limit) add("limit", std::to_string(*limit));
  }
  url += q;

  std::optional<std::string> body = body_;
  // The statuses of all endpoints share one table, and each endpoint owns a run of it given by its
  // first index and count.
  auto sts = tables::statuses().subspan(ep->first_status, ep->status_count);
  // A streamed body is taken only from the endpoint's success answer.
  std::optional<BodySink> checked;
  // The endpoint's success test comes before the caller's accept and short-circuits it, so the
  // caller is asked only about statuses listed as success. The wrapper keeps the sink's pointer,
  // so the sink has to outlive this call.
  if (sink)
    checked = BodySink{[sts, sink](int status) {
                         return std::any_of(sts.begin(), sts.end(), [&](const auto& s) {
                           return s.status == status && s.use == tables::StatusUse::Success;
                         }) && sink->accept(status);
                       },
                       sink->write};
  // Only a GET with a sink goes through follow(). Other requests go through perform(), which gets
  // a null pointer when nothing is to be streamed.
  auto r = checked && method_ == "GET"
               ? client_.follow(url, true, left, *checked)
               : client_.perform(method_, url, body, content_type_, left, checked ? &*checked : nullptr);
  if (!r) return r;

  // Besides a status the endpoint does not list, a 2xx status listed with a use other than Success
  // also counts as unexpected. It would otherwise be reported below as an ordinary forge error.
  auto it = std::find_if(sts.begin(), sts.end(), [&](const auto& s) { return s.status == r->status; });
  if (it == sts.end() || (it->use != tables::StatusUse::Success && r->status >= 200 && r->status < 300))
    return std::unexpected(make_error(ErrorKind::UnexpectedStatus, r->status));
  if (it->use != tables::StatusUse::Success) {
    // The forge's error body is a JSON object whose "message" (a string, or null or
    // absent for none) is shown after the kind. An empty body carries no message; a
    // body that is not such an object cannot be read.
    std::optional<std::string> message;
    bool record = !trim(r->body).empty();
    if (record) {
      // The last argument switches exceptions off, so broken text comes back as a discarded value
      // that is tested on the next line.
      auto parsed = nlohmann::json::parse(r->body, nullptr, false);
      if (parsed.is_discarded() || !parsed.is_object())
        return std::unexpected(make_error(ErrorKind::BadStructure, r->status));
      auto m = parsed.find("message");
      // A string is kept as the message, while null and an absent member leave it unset. Another
      // type, such as the number 5, makes the whole answer BadStructure in place of the mapped
      // kind.
      if (m != parsed.end() && m->is_string()) {
        message = m->get<std::string>();
      } else if (m != parsed.end() && !m->is_null()) {
        return std::unexpected(make_error(ErrorKind::BadStructure, r->status));
      }
    }
    // The kind is found by arithmetic: a use with value 1 becomes the ErrorKind with value 0, 2
    // becomes 1, and so on. The two enumerations must keep their order in step, and inserting into
    // one alone would shift the reported kinds.
    auto kind = static_cast<ErrorKind>(static_cast<int>(it->use) - 1);
    auto error = make_error(kind, r->status, std::move(message));
    // Tells callers whether the answer carried an error object, which an unset message alone
    // cannot show, since the object may lack one.
    error.error_record = record;
    return std::unexpected(std::move(error));
  }
  // A total, whenever the forge sends one, must be a number.
  if (auto total = r->header("x-total-count"); total && !parse_total(trim(*total)))
    return std::unexpected(make_error(ErrorKind::BadStructure, r->status));
  // What gets here has a success status and, if x-total-count was sent, one that parses. count()
  // depends on the second part when it reads the header again.
  return r;
}

namespace {

Result<nlohmann::json> parse_body(const Response& r) {
  auto parsed = nlohmann::json::parse(r.body, nullptr, false);
  if (parsed.is_discarded()) return std::unexpected(make_error(ErrorKind::BadStructure, r.status));
  return parsed;
}

// Records are read straight from the answer text; their errors carry the answer's status.
Result<Json> with_status(Result<Json> decoded, int status) {
  // Decoding knows nothing of the answer and reports status 0. Only that value is replaced, so a
  // status already set is kept.
  if (!decoded && decoded.error().status == 0) decoded.error().status = status;
  return decoded;
}

}  // namespace

// Every call starts with a full byte budget and sends the request anew; nothing is cached between
// calls.
Result<Response> Request::response() const {
  std::size_t left = kMaxAnswerBytes;
  return send(true, page_, limit_, left);
}

Result<Json> Request::record(std::string_view definition) const {
  auto r = response();
  if (!r) return std::unexpected(r.error());
  return with_status(read_record(definition, r->body), r->status);
}

Result<std::optional<Json>> Request::record_or_none(std::string_view definition) const {
  auto r = response();
  if (!r) return std::unexpected(r.error());
  // This test has to come before decoding, because an answer without content has no JSON text and
  // would fail as BadStructure. Under another success status an empty body is still an error.
  if (r->status == 204) return std::optional<Json>{};
  auto decoded = with_status(read_record(definition, r->body), r->status);
  if (!decoded) return std::unexpected(decoded.error());
  return std::optional<Json>(std::move(*decoded));
}

Result<Json> Request::list(std::string_view definition) const {
  auto r = response();
  if (!r) return std::unexpected(r.error());
  return with_status(read_list(definition, r->body), r->status);
}

// Visits the pages in order and stops at an empty page, when visit returns false, when no total is
// known, or once the collected entries reach the total. With a total of 5 and pages of 2, the
// counts run 2, 4, 5 and three requests are made. Values set with page() and limit() are not used
// here. Pages visited before a failure have already been handed over.
Result<void> Request::pages(std::string_view definition, const std::function<bool(Json&)>& visit,
                            Untotalled untotalled) const {
  std::int64_t collected = 0;
  // One budget for every page: a forge that never ends a collection meets the limit.
  std::size_t left = kMaxAnswerBytes;
  for (std::int64_t page = 1;; ++page) {
    // The first request goes out as built, without page or limit.
    auto r = page == 1 ? send(false, std::nullopt, std::nullopt, left) : send(true, page, std::nullopt, left);
    if (!r) return std::unexpected(r.error());
    // Some listings announce their total as X-Total instead.
    auto header = r->header("x-total-count");
    if (!header) header = r->header("x-total");
    if (!header && untotalled == Untotalled::fails)
      return std::unexpected(make_error(ErrorKind::BadStructure, r->status));
    // Stays unset when the header is missing and the caller tolerates that. The X-Total fallback
    // is checked only here, as send() looks at x-total-count alone.
    std::optional<std::int64_t> total;
    if (header && !(total = parse_total(trim(*header))))
      return std::unexpected(make_error(ErrorKind::BadStructure, r->status));
    auto decoded = with_status(read_list(definition, r->body), r->status);
    if (!decoded) return std::unexpected(decoded.error());
    auto size = static_cast<std::int64_t>(decoded->size());
    // A forge that answers an empty page below its total would keep us asking forever.
    if (size == 0) return {};
    // Entries are counted instead of pages, so the page size the forge chooses need not be known.
    collected += size;
    // Without a total there is no telling that more exist: this page is the last.
    if (!visit(*decoded) || !total || collected >= *total) return {};
  }
}

Result<Json> Request::all(std::string_view definition, Untotalled untotalled) const {
  Json out = Json::array();
  auto& items = out.get_ref<Json::array_t&>();
  auto done = pages(
      definition,
      [&](Json& page) {
        // The entries are moved out, which leaves the page with hollow values. That is fine
        // because pages() takes the size before the visit and does not read the entries
        // afterwards.
        for (auto& item : page.get_ref<Json::array_t&>()) items.push_back(std::move(item));
        return true;
      },
      untotalled);
  // A failure on a later page discards everything gathered so far, so the caller gets the full
  // list or an error.
  if (!done) return std::unexpected(done.error());
  return out;
}

// Asks for a single entry on page 1, whatever page() and limit() were set to, because the number
// comes from the header and not from the body. The body is still checked, as a list of the given
// record or, with an empty definition, as any JSON array.
Result<std::int64_t> Request::count(std::string_view definition) const {
  std::size_t left = kMaxAnswerBytes;
  auto r = send(true, 1, 1, left);
  if (!r) return std::unexpected(r.error());
  if (!definition.empty()) {
    if (auto decoded = with_status(read_list(definition, r->body), r->status); !decoded)
      return std::unexpected(decoded.error());
  } else {
    auto j = parse_body(*r);
    if (!j) return std::unexpected(j.error());
    if (!j->is_array()) return std::unexpected(make_error(ErrorKind::BadStructure, r->status));
  }
  auto header = r->header("x-total-count");
  // Without the header the result is 0, even if the body held an entry.
  if (!header) return 0;
  return *parse_total(trim(*header));  // checked by send()
}

// Succeeds on the endpoint's success status alone; the body is received but not looked at.
Result<void> Request::none() const {
  auto r = response();
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<void> Request::download(std::function<bool(std::string_view piece)> write) const {
  // This sink accepts every status because send() wraps it in the endpoint's own success test. An
  // error answer therefore does not reach write.
  BodySink sink{[](int) { return true; }, std::move(write)};
  std::size_t left = kMaxAnswerBytes;  // counts the head; the streamed body is not held
  auto r = send(true, page_, limit_, left, &sink);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<std::string> Request::bytes() const {
  auto r = response();
  if (!r) return std::unexpected(r.error());
  // The move is spelled out because the body is a member of a local and would be copied by a plain
  // return.
  return std::move(r->body);
}

Result<std::string> Request::text() const {
  auto r = response();
  if (!r) return std::unexpected(r.error());
  // Bytes that are not valid UTF-8 give BadStructure here, while bytes() returns them as they
  // came.
  if (!support::utf8::valid(r->body)) return std::unexpected(make_error(ErrorKind::BadStructure, r->status));
  return std::move(r->body);
}

Result<Json> Request::raw_json() const {
  auto r = response();
  if (!r) return std::unexpected(r.error());
  // Parsing straight into the ordered type keeps the keys in the order the forge sent them; going
  // through parse_body() would sort them.
  auto parsed = Json::parse(r->body, nullptr, false);
  if (parsed.is_discarded()) return std::unexpected(make_error(ErrorKind::BadStructure, r->status));
  return parsed;
}

}  // namespace rivozud
