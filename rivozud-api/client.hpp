// The typed client of the forge's REST API. Its two halves: requests.cpp builds the
// request and reads the answer (statuses, errors, pages, records); transport.cpp
// makes the HTTP exchange through libcurl.
//
// Usage (one client per tool call; every call returns std::expected, nothing throws):
//
//   auto api = rivozud::Client::create(host, token);            // token: optional
//   if (!api) return server::internal(api.error().display());
//
//   // GET one record, rendered as the forge's `Repository` record:
//   auto repo = api->get("/repos/{owner}/{repo}", {owner, repo}).record("Repository");
//
//   // A listing, with query values in the operation's order (absent optionals skipped):
//   auto issues = api->get("/repos/{owner}/{repo}/issues", {owner, repo})
//                     .query("state", state).query("labels", labels)
//                     .list("Issue");            // one request
//                  // .page(p).limit(20).list("Issue")   one given page
//                  // .all("Issue")                      every page (x-total-count)
//                  // .count()                           page=1&limit=1, the total
//
//   // A body: every member of the forge's option record, unset ones null.
//   auto created = api->post("/repos/{owner}/{repo}/issues", {owner, repo})
//                      .body(rivozud::option("CreateIssueOption",
//                                            {{"title", title}, {"body", body}}))
//                      .record("Issue");
//
//   // Answers without a body, raw bytes, UTF-8 text, undecoded JSON:
//   api->del("/repos/{owner}/{repo}", {owner, repo}).none();
//   api->get("/repos/{owner}/{repo}/raw/{filepath}", {owner, repo, path}).text();
//
// The path template is exactly the key of `paths` in the forge's API description;
// it decides the success status(es) and which error statuses the endpoint documents.
// Each path value travels as one percent-encoded segment ("a/b" -> "a%2Fb"); a value
// that is exactly "." or ".." is refused before any request with ErrorKind::PathSegment,
// which a tool maps to -32600 (see Error::is_refusal). Every other error is -32603 with
// Error::display() as its message.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/package_version.hpp"
#include "support/url.hpp"

namespace rivozud {

// Forge records and option bodies keep their own member order.
using Json = nlohmann::ordered_json;

enum class ErrorKind {
  // A status the endpoint documents as an error response.
  Api,            // "api error"
  AccessDenied,   // "access denied"
  InvalidTopics,  // "invalid topics"
  NotFound,       // "not found"
  RepoArchived,   // "repo archived"
  Unauthorized,   // "unauthorized"
  Validation,     // "validation failed"
  Status,         // "status code {status}": another documented status
  // Everything else.
  UnexpectedStatus,  // "unexpected status code {status} {reason}"
  BadStructure,      // "the response from rivozud was not properly structured"
  TooLarge,          // "the response from rivozud exceeded the 256 MiB limit"
  AuthTooLong,       // "the provided authorization was too long to accept"
  NoHost,            // "url must have a host"
  BadScheme,         // "scheme must be http or https"
  NonAsciiKey,       // "API key should be ascii"
  PathSegment,       // "path segment `..` is not allowed" (a refusal: -32600)
  Cancelled,         // kCancelled: the call was cancelled before or during the request
  Stalled,           // the HTTP client's text: nothing arrived within the client's stall limit
  Overran,           // the HTTP client's text: the answer was not complete within the request limit
  Transport,         // the HTTP client's own text
  Usage,             // a request the program built wrongly (unknown option member, ...)
};

// The text of every request that ends because its call was cancelled.
inline constexpr std::string_view kCancelled = "the request was cancelled";

struct Error {
  ErrorKind kind = ErrorKind::Transport;
  int status = 0;                       // HTTP status where one was received
  std::optional<std::string> message;   // the forge's message, or the detail text
  // An error status whose body was the forge's JSON error record (not empty, not a page
  // of text or HTML from something in front of the forge).
  bool error_record = false;

  // The text a tool answers (never holds the token or URL user-info).
  std::string display() const;
  // True for errors that mean the caller's argument was refused (-32600).
  bool is_refusal() const { return kind == ErrorKind::PathSegment; }
};

template <class T>
using Result = std::expected<T, Error>;

// "Not Found" for 404; empty for a status without a standard phrase.
std::string_view reason_phrase(int status);

// What one answer may hold from the forge: decoded body and header bytes, all pages of
// a collection together. Past it the transfer is cut off and the request fails with
// ErrorKind::TooLarge, so a forge that answers without end cannot exhaust memory.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{256} * 1024 * 1024;

// The user agent of clients created without one.
inline constexpr std::string_view kDefaultUserAgent = support::kProductToken;

// Redirects a download (Request::download, Client::stream_raw) follows; the next one
// is refused. Every other request follows none.
inline constexpr int kMaxRedirects = 10;

// Where a download goes when the answer from `from` redirects to `location`: the
// location resolved against `from`. Refused with an ErrorKind::Transport error: a
// location that is no URL, one that is not http or https, and a step from https down
// to http.
Result<support::Url> redirect_target(const support::Url& from, std::string_view location);

// The idle timeout a `Keep-Alive` header value announces ("timeout=5, max=100": 5 s),
// or none when it names none that can be read. Larger values are capped at a day.
std::optional<std::chrono::seconds> keep_alive_timeout(std::string_view value);

// A value for a "{name}" placeholder of a path template: text or an integer.
class PathArg {
 public:
  PathArg(std::string_view s) : v_(std::string(s)) {}
  PathArg(const std::string& s) : v_(s) {}
  PathArg(const char* s) : v_(std::string(s)) {}
  template <class I>
    requires std::is_integral_v<I> && (!std::is_same_v<I, bool>)
  PathArg(I n) : v_(static_cast<std::int64_t>(n)) {}
  const std::variant<std::string, std::int64_t>& value() const { return v_; }

 private:
  std::variant<std::string, std::int64_t> v_;
};

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;                       // form field name, e.g. "attachment"
  std::optional<std::string> filename;    // present for a file part, e.g. "file"
  std::string bytes;
  std::optional<std::string> content_type;  // none: the part carries no Content-Type
};

// A raw HTTP answer (Request::response, Client::send_raw).
struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  // The first header of that name (any letter case), value with blanks trimmed.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Where a streamed answer body goes (Request::download, Client::stream_raw). The body
// of an answer whose status `accept` takes goes to `write` piece by piece as it arrives
// (Response::body stays empty); the body of any other answer is kept in Response::body
// as usual, so error texts read the same. `write` returning false aborts the transfer.
struct BodySink {
  std::function<bool(int status)> accept;
  std::function<bool(std::string_view piece)> write;
};

// Every member of the named option definition in its order; members not given are
// null. A member the definition does not have is an ErrorKind::Usage error (reported
// when the request is sent).
Result<Json> option(std::string_view definition,
                    std::initializer_list<std::pair<std::string_view, Json>> members);
Result<Json> option(std::string_view definition, const std::vector<std::pair<std::string, Json>>& members);
// An option member from an optional value: null when unset.
template <class T>
Json nullable(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Decodes a JSON value as the named forge definition: fields in the record's order,
// unknown ones dropped, absent ones null, a wrong type an ErrorKind::BadStructure.
Result<Json> decode_record(std::string_view definition, const nlohmann::json& value);
// The same for a JSON array of that definition.
Result<Json> decode_list(std::string_view definition, const nlohmann::json& value);

class Request;

class Client {
 public:
  // Fails with "scheme must be http or https", "url must have a host",
  // "API key should be ascii" or "the provided authorization was too long to accept".
  static Result<Client> create(const support::Url& base, std::optional<std::string> token,
                               std::string user_agent = std::string(kDefaultUserAgent));

  // The path template is a key of the API description's `paths` ("/repos/{owner}/{repo}").
  Request get(std::string_view path_template, std::vector<PathArg> args = {}) const;
  Request post(std::string_view path_template, std::vector<PathArg> args = {}) const;
  Request put(std::string_view path_template, std::vector<PathArg> args = {}) const;
  Request patch(std::string_view path_template, std::vector<PathArg> args = {}) const;
  Request del(std::string_view path_template, std::vector<PathArg> args = {}) const;

  // A request outside the REST API (OAuth token endpoint, a membership test) through
  // the same HTTP client: same user agent, the Authorization header unless anonymous,
  // no redirects. No status check: the caller reads Response::status.
  Result<Response> send_raw(std::string_view method, const support::Url& url,
                            std::optional<std::string> body = std::nullopt,
                            std::string content_type = "application/json") const;

  // A download outside the REST API (an attachment): a GET whose body is streamed into
  // `sink`, following redirects as Request::download does. The Authorization header
  // goes only to the origin of base().
  Result<Response> stream_raw(const support::Url& url, const BodySink& sink) const;

  // A copy whose requests fail with ErrorKind::Stalled when the forge sends nothing for
  // `limit` (whole seconds, at least one), connection set-up included, and go out on a
  // connection of their own (for the OAuth token request: a kept connection that died
  // would fail it without a second attempt). Other clients' requests have no deadline:
  // a slow forge is waited for.
  Client with_stall_limit(std::chrono::seconds limit) const;
  // A copy whose requests fail with ErrorKind::Overran when their answer is not complete
  // within `limit` of their start (whole seconds, at least one), connecting included: a
  // forge that trickles keeps the stall limit from firing.
  Client with_request_limit(std::chrono::seconds limit) const;

  const support::Url& base() const { return base_; }
  bool authenticated() const { return authorization_.has_value(); }

 private:
  friend class Request;
  Client(support::Url base, std::optional<std::string> authorization, std::string user_agent)
      : base_(std::move(base)), authorization_(std::move(authorization)), user_agent_(std::move(user_agent)) {}
  // `left`: what the answer may still hold (kMaxAnswerBytes), lowered by what arrived.
  // A request with a `sink` is a download: no compressed encoding is asked for, and the
  // body is passed on as the forge sent it. `authorize`: whether the Authorization
  // header (if any) travels with it.
  Result<Response> perform(std::string_view method, const std::string& url,
                           const std::optional<std::string>& body,
                           std::string_view content_type, std::size_t& left, const BodySink* sink = nullptr,
                           bool authorize = true) const;
  // A download: GET `url` into `sink`, following up to kMaxRedirects redirects, each a
  // request of its own. The Authorization header goes with `url` only when `authorize`,
  // and with a later hop only while every hop so far stayed on the origin of base_.
  Result<Response> follow(std::string url, bool authorize, std::size_t& left, const BodySink& sink) const;

  support::Url base_;
  std::optional<std::string> authorization_;  // "token X"
  std::string user_agent_;
  std::chrono::seconds stall_limit_{0};  // 0: none
  std::chrono::seconds request_limit_{0};  // 0: none
};

// One request being built; finish it with one of the answer functions below.
class Request {
 public:
  // Query values, form-encoded, in call order; an absent optional adds nothing.
  Request& query(std::string_view name, std::string_view value);
  Request& query(std::string_view name, const std::string& value) { return query(name, std::string_view(value)); }
  Request& query(std::string_view name, const char* value) { return query(name, std::string_view(value)); }
  Request& query(std::string_view name, std::int64_t value);
  template <class I>
    requires std::is_integral_v<I> && (!std::is_same_v<I, bool>) && (!std::is_same_v<I, std::int64_t>)
  Request& query(std::string_view name, I value) { return query(name, static_cast<std::int64_t>(value)); }
  Request& query(std::string_view name, bool value);
  // A list repeats the name once per value ("a=1&a=2"); join it first for a csv value.
  Request& query(std::string_view name, const std::vector<std::string>& values);
  template <class T>
  Request& query(std::string_view name, const std::optional<T>& value) {
    if (value) query(name, *value);
    return *this;
  }
  // "page" and "limit" go after the operation's own query values, "page" first.
  Request& page(std::int64_t page);
  Request& limit(std::int64_t limit);

  // Compact JSON body with Content-Type application/json.
  Request& body(Json value);
  Request& body(Result<Json> value);
  // Any other body with its content type (e.g. text/plain).
  Request& raw_body(std::string bytes, std::string content_type);
  // multipart/form-data body.
  Request& multipart(std::vector<FormPart> parts);

  // What an every-page answer without a total (x-total-count, else X-Total) means: a
  // failure of the listing, or the whole collection.
  enum class Untotalled { fails, complete };

  // Answers. Each sends the request once (all: once per page).
  Result<Json> record(std::string_view definition) const;  // one forge record
  Result<Json> list(std::string_view definition) const;    // a JSON array of records
  // Every page, collected in order.
  Result<Json> all(std::string_view definition, Untotalled untotalled = Untotalled::fails) const;
  // One forge record, or none when the forge answers 204 without a body.
  Result<std::optional<Json>> record_or_none(std::string_view definition) const;
  // The pages of `all` one at a time: `visit` takes each page's decoded array (free to
  // move from) and answers false to stop before the next page is asked for.
  Result<void> pages(std::string_view definition, const std::function<bool(Json&)>& visit,
                     Untotalled untotalled = Untotalled::fails) const;
  // x-total-count of page=1&limit=1, 0 when absent; the answer must be a list, of the
  // named definition when one is given (the record itself is then dropped).
  Result<std::int64_t> count(std::string_view definition = {}) const;
  Result<void> none() const;                               // success status, body ignored
  Result<std::string> bytes() const;                       // the body, byte for byte
  Result<std::string> text() const;                        // the body, which must be UTF-8
  Result<Json> raw_json() const;                           // the body as JSON, members in arrival order
  Result<Response> response() const;                       // status checked; headers and body as received
  // The body of a success answer streamed into `write` (false aborts), byte for byte as
  // the forge sent it; the status is checked before any byte reaches it, and an error
  // answer fails as usual. Redirects are followed (kMaxRedirects, see Client::follow).
  Result<void> download(std::function<bool(std::string_view piece)> write) const;

  // The request target as it will be sent ("/api/v1/...?..."): for tests and logs.
  Result<std::string> target() const;

 private:
  friend class Client;
  Request(Client client, std::string method, std::string path_template,
          std::vector<PathArg> args);
  Result<Response> send(bool with_page, std::optional<std::int64_t> page,
                        std::optional<std::int64_t> limit, std::size_t& left, const BodySink* sink = nullptr) const;

  Client client_;
  std::string method_;
  std::string template_;
  std::vector<PathArg> args_;
  std::vector<std::pair<std::string, std::string>> query_;
  std::optional<std::int64_t> page_, limit_;
  std::optional<std::string> body_;
  std::string content_type_;
  std::optional<Error> deferred_;  // a body that could not be built
};

}  // namespace rivozud
