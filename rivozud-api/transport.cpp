// The forge client's transport: one HTTP exchange through libcurl (callbacks, the
// transfer loop, redirects of a download, the write-once rule, the stall and request
// limits, the choice of a kept connection for a write). What is asked and how the
// answer is read lives in requests.cpp.
#include "rivozud-api/client.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <memory>

#include "rivozud-api/detail.hpp"
#include "rivozud-api/handle_pool.hpp"
#include "support/ascii.hpp"
#include "support/call_context.hpp"
#include "support/curl_lazy.hpp"
#include "support/curl_options.hpp"
#include "support/curl_trust.hpp"
#include "support/scrub.hpp"

namespace rivozud {
namespace {

using detail::make_error;
using detail::trim;
using support::ascii::iequals;

constexpr std::string_view kNotSentAgain =
    "the connection to the forge closed before an answer; the request was not sent again";
// Longer Authorization values are refused by common servers (8 KiB header limits).
constexpr std::size_t kMaxAuthorization = 8192;

struct Exchange {
  Response response;
  std::size_t& left;  // bytes this answer may still hold (the caller's budget may span requests)
  bool too_large = false;

  // Takes `n` more bytes off the budget. Past it the transfer is cut off at once (a
  // short count from a libcurl callback aborts it), so memory never holds more.
  bool take(std::size_t n) {
    if (n > left) {
      too_large = true;
      return false;
    }
    left -= n;
    return true;
  }
  const BodySink* sink = nullptr;  // a streamed answer
  int head_status = 0;             // status line of the latest response head
  // The idle timeout the latest response head announced in Keep-Alive.
  std::optional<std::chrono::seconds> keep_alive = std::nullopt;
  int attempts = 0;                // times libcurl started sending the request
  bool resend_refused = false;     // a write's second attempt was stopped
  // What a callback threw (out of memory, the sink's own failure): kept here, since no
  // exception may unwind through libcurl, and the request's failure.
  std::exception_ptr failure = nullptr;
};

// Runs a libcurl callback's work: what it throws is kept in `x` and the callback gives
// `abort`, the answer that stops the transfer.
template <class Work>
size_t guarded(Exchange* x, size_t abort, Work&& work) noexcept {
  try {
    return work();
  } catch (...) {
    if (!x->failure) x->failure = std::current_exception();
    return abort;
  }
}

size_t on_body(char* data, size_t size, size_t n, void* user) noexcept {
  auto* x = static_cast<Exchange*>(user);
  return guarded(x, 0, [&]() -> size_t {
    if (!x->take(size * n)) return 0;
    x->response.body.append(data, size * n);
    return size * n;
  });
}

size_t on_header(char* data, size_t size, size_t n, void* user) noexcept {
  auto* x = static_cast<Exchange*>(user);
  return guarded(x, 0, [&]() -> size_t {
    if (!x->take(size * n)) return 0;
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      // A new response head (after an interim 100 Continue): start over.
      x->response.headers.clear();
      x->head_status = 0;
      x->keep_alive.reset();
      if (auto sp = line.find(' '); sp != std::string_view::npos && line.size() >= sp + 4)
        std::from_chars(line.data() + sp + 1, line.data() + sp + 4, x->head_status);
      return size * n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      auto& [name, value] = x->response.headers.emplace_back(std::string(line.substr(0, colon)),
                                                             std::string(trim(line.substr(colon + 1))));
      if (iequals(trim(name), "keep-alive")) x->keep_alive = keep_alive_timeout(value);
    }
    return size * n;
  });
}

// Bodies of error answers are kept only for their message, so a huge one is cut short.
constexpr std::size_t kMaxKeptErrorBody = 1 << 20;

// A streamed answer: the body of an accepted status goes to the sink as it arrives.
size_t on_stream(char* data, size_t size, size_t n, void* user) noexcept {
  auto* x = static_cast<Exchange*>(user);
  return guarded(x, 0, [&]() -> size_t {
    std::string_view piece(data, size * n);
    if (x->sink->accept(x->head_status)) return x->sink->write(piece) ? piece.size() : 0;
    auto room = kMaxKeptErrorBody - std::min(kMaxKeptErrorBody, x->response.body.size());
    x->response.body.append(piece.substr(0, room));
    return piece.size();
  });
}

// Called by libcurl before each attempt at sending a write. libcurl sends a request again
// when the reused connection it went out on died before any answer byte; the forge may
// have applied the write all the same, so only the first attempt goes out.
int on_write_attempt(void* user, char*, char*, int, int) {
  auto* x = static_cast<Exchange*>(user);
  if (x->attempts++ == 0) return CURL_PREREQFUNC_OK;
  x->resend_refused = true;
  return CURL_PREREQFUNC_ABORT;
}

// Asked by libcurl all along a transfer: a non-zero answer aborts it (and the
// connection, left mid-exchange, is closed rather than kept). Reads one flag: nothing
// here can throw.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  return static_cast<const support::CallContext*>(user)->cancelled() ? 1 : 0;
}

// The text of what a callback threw.
std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "the transfer failed";
  }
}

// Runs the handle's transfer on its multi handle. The call's cancellation wakes the
// wait, so the transfer stops at once; the handle leaves the multi handle either way.
CURLcode transfer(const support::curl::Api& curl, const handle_pool::Handle& handle, support::CallContext* call) {
  CURL* c = handle.get();
  CURLM* m = handle.multi();
  if (call) call->set_waker([&curl, m] { curl.multi_wakeup(m); });
  if (curl.multi_add_handle(m, c) != CURLM_OK) {
    if (call) call->clear_waker();
    return CURLE_FAILED_INIT;
  }
  CURLcode rc = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl.multi_perform(m, &running);
    if (mc == CURLM_OK && running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl.multi_info_read(m, &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) rc = msg->data.result;
      break;
    }
    // Removing a transfer that has not ended closes its connection.
    if (call && call->cancelled()) rc = CURLE_ABORTED_BY_CALLBACK;
    if (mc == CURLM_OK && rc == CURLE_OK) mc = curl.multi_poll(m, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) rc = mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
    if (rc != CURLE_OK) break;
  }
  if (call) call->clear_waker();
  curl.multi_remove_handle(m, c);
  return rc;
}

// A one-character secret is left: masking it would garble the whole message.
void scrub(std::string& text, std::string_view secret) {
  if (secret.size() >= 2) support::scrub(text, secret);
}

// The target of a request outside the REST API: http(s) only, without user-info (which
// never travels in the request line, nor so in an error text) and without a fragment.
Result<std::string> raw_target(const support::Url& url) {
  if (url.scheme() != "http" && url.scheme() != "https") return std::unexpected(make_error(ErrorKind::BadScheme));
  std::string target = url.without_credentials().href();
  if (auto frag = target.find('#'); frag != std::string::npos) target.resize(frag);
  return target;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

// ---- Client ------------------------------------------------------------------------

Result<Client> Client::create(const support::Url& base, std::optional<std::string> token,
                              std::string user_agent) {
  if (base.scheme() != "http" && base.scheme() != "https")
    return std::unexpected(make_error(ErrorKind::BadScheme));
  if (!base.has_host() || base.host().empty()) return std::unexpected(make_error(ErrorKind::NoHost));
  std::optional<std::string> authorization;
  if (token) {
    // Only visible ASCII and blanks can travel in a header value.
    bool ok = std::all_of(token->begin(), token->end(),
                          [](char c) { return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f; });
    if (!ok) return std::unexpected(make_error(ErrorKind::NonAsciiKey));
    authorization = "token " + *token;
    if (authorization->size() > kMaxAuthorization) return std::unexpected(make_error(ErrorKind::AuthTooLong));
  }
  // A user agent that cannot be a header value falls back to the default.
  bool ua_ok = std::all_of(user_agent.begin(), user_agent.end(),
                           [](char c) { return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f; });
  if (!ua_ok || user_agent.empty()) user_agent = std::string(kDefaultUserAgent);
  return Client(base, std::move(authorization), std::move(user_agent));
}

Client Client::with_stall_limit(std::chrono::seconds limit) const {
  Client copy = *this;
  copy.stall_limit_ = std::max(limit, std::chrono::seconds(1));
  return copy;
}

Client Client::with_request_limit(std::chrono::seconds limit) const {
  Client copy = *this;
  copy.request_limit_ = std::max(limit, std::chrono::seconds(1));
  return copy;
}

Result<Response> Client::send_raw(std::string_view method, const support::Url& url,
                                  std::optional<std::string> body, std::string content_type) const {
  auto target = raw_target(url);
  if (!target) return std::unexpected(target.error());
  std::size_t left = kMaxAnswerBytes;
  return perform(method, *target, body, content_type, left);
}

Result<Response> Client::stream_raw(const support::Url& url, const BodySink& sink) const {
  auto target = raw_target(url);
  if (!target) return std::unexpected(target.error());
  std::size_t left = kMaxAnswerBytes;  // counts the heads; the streamed body is not held
  return follow(*target, url.origin() == base_.origin(), left, sink);
}

Result<support::Url> redirect_target(const support::Url& from, std::string_view location) {
  auto refused = [](std::string text) { return std::unexpected(make_error(ErrorKind::Transport, 0, std::move(text))); };
  auto next = from.join(location);
  if (!next) return refused("invalid redirect target: " + next.error());
  if (next->scheme() != "http" && next->scheme() != "https")
    return refused("refusing to follow a redirect to a scheme other than http or https");
  if (from.scheme() == "https" && next->scheme() == "http")
    return refused("refusing to follow a redirect from https to http");
  return std::move(*next);
}

std::optional<std::chrono::seconds> keep_alive_timeout(std::string_view value) {
  constexpr std::int64_t kCap = 24 * 3600;  // keeps the millisecond arithmetic far from overflow
  // Parameters are separated by commas; blanks may surround the name, '=' and the value.
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view param = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    auto eq = param.find('=');
    if (eq == std::string_view::npos || !iequals(trim(param.substr(0, eq)), "timeout")) continue;
    std::string_view digits = trim(param.substr(eq + 1));
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    std::int64_t seconds = kCap;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    if (ec == std::errc::result_out_of_range) seconds = kCap;
    return std::chrono::seconds(std::min(seconds, kCap));
  }
  return std::nullopt;
}

Result<Response> Client::follow(std::string url, bool authorize, std::size_t& left, const BodySink& sink) const {
  // A redirect's own body never reaches the sink, whatever it accepts.
  BodySink hop{[&sink](int status) { return !is_redirect(status) && sink.accept(status); }, sink.write};
  for (int redirects = 0;; ++redirects) {
    auto r = perform("GET", url, std::nullopt, "", left, &hop, authorize);
    if (!r || !is_redirect(r->status)) return r;
    auto location = r->header("location");
    if (!location) return r;  // nowhere to go: the redirect is the answer
    if (redirects == kMaxRedirects)
      return std::unexpected(make_error(ErrorKind::Transport, 0,
                                        "too many redirects (more than " + std::to_string(kMaxRedirects) + ")"));
    auto from = support::Url::parse(url);
    if (!from) return std::unexpected(make_error(ErrorKind::Transport, 0, "invalid URL: " + from.error()));
    auto next = redirect_target(*from, *location);
    if (!next) return std::unexpected(next.error());
    // Once a hop has left the forge, the token stays behind for the rest of the chain.
    authorize = authorize && next->origin() == base_.origin();
    auto target = raw_target(*next);
    if (!target) return std::unexpected(target.error());
    url = std::move(*target);
  }
}

Result<Response> Client::perform(std::string_view method, const std::string& url,
                                 const std::optional<std::string>& body,
                                 std::string_view content_type, std::size_t& left, const BodySink* sink,
                                 bool authorize) const {
  const auto& loaded = support::curl::api();
  if (!loaded) return std::unexpected(make_error(ErrorKind::Transport, 0, loaded.error()));
  const support::curl::Api& curl = **loaded;
  // A cancelled call starts no request.
  support::CallContext* call = support::CallContext::current();
  if (call && call->cancelled()) return std::unexpected(make_error(ErrorKind::Cancelled));
  // A kept handle: its open connection to the forge serves this request too.
  auto handle = handle_pool::borrow();
  if (!handle) return std::unexpected(make_error(ErrorKind::Transport, 0, std::move(handle.error())));
  CURL* c = handle->get();
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  Exchange x{{}, left};
  x.sink = sink;

  std::unique_ptr<curl_slist, support::curl::SlistDeleter> headers;
  auto add_header = [&](const std::string& line) {
    headers.reset(curl.slist_append(headers.release(), line.c_str()));
  };
  if (authorization_ && authorize) add_header("Authorization: " + *authorization_);
  add_header("Expect:");  // no 100-continue round trip before bodies
  bool has_body = body.has_value();
  if (has_body)
    add_header("Content-Type: " + std::string(content_type));
  else
    add_header("Content-Type:");  // the empty body of a POST/PUT/PATCH has no type

  CURLcode rc = CURLE_OK;
  auto set = [&](auto option, auto value) {
    if (rc == CURLE_OK) rc = curl.easy_setopt(c, option, value);
  };
  set(CURLOPT_ERRORBUFFER, errbuf.data());
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_USERAGENT, user_agent_.c_str());
  if (sink) {
    // A download is written as the forge sends it: no compressed encoding is asked
    // for, and none is undone (a small gzip answer could otherwise fill the disk).
    set(CURLOPT_ACCEPT_ENCODING, static_cast<const char*>(nullptr));
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  } else {
    set(CURLOPT_ACCEPT_ENCODING, "");  // every encoding curl can decode
  }
  set(CURLOPT_WRITEFUNCTION, sink ? on_stream : on_body);
  if (sink) set(CURLOPT_BUFFERSIZE, 512L * 1024);  // fewer, larger writes into the file
  set(CURLOPT_WRITEDATA, &x);
  set(CURLOPT_HEADERFUNCTION, on_header);
  set(CURLOPT_HEADERDATA, &x);
  if (call) {
    set(CURLOPT_XFERINFOFUNCTION, on_progress);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(call));
    set(CURLOPT_NOPROGRESS, 0L);
    // A transfer cancelled while the forge's name is being looked up does not wait for
    // the resolver (an option older libcurl does not know: nothing is lost without it).
    curl.easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
  }

  // Protocols, proxies, CA locations and time-outs as every request of the program has them.
  std::string_view scheme = std::string_view(url).substr(0, url.find(':'));
  // Scheme, host and port: what a kept connection serves.
  std::string_view origin = url;
  if (auto authority = origin.find("://"); authority != std::string_view::npos)
    origin = origin.substr(0, origin.find_first_of("/?#", authority + 3));
  support::curl::CommonOptions common = support::curl::set_common_options(curl, c, scheme);
  if (rc == CURLE_OK) rc = common.code;
  if (stall_limit_.count() > 0) {
    // Less than a byte a second for the whole limit: the forge sent nothing (libcurl
    // averages over its last few seconds, so the end comes up to 5 s later).
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall_limit_.count()));
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(stall_limit_).count()));
    set(CURLOPT_FRESH_CONNECT, 1L);
  }
  if (request_limit_.count() > 0)
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(request_limit_).count()));
  // Every connection verifies against the process's one parsed trust store.
  if (rc == CURLE_OK) {
    auto trusted = support::curl::share_trust(curl, c, scheme);
    if (!trusted) return std::unexpected(make_error(ErrorKind::Transport, 0, std::move(trusted.error())));
  }

  std::string method_text(method);
  if (method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    // A write is attempted once, so it reuses only a connection idle too briefly for the
    // forge to be closing it; otherwise the handle's connections are closed and the
    // write opens a new one. A handle that cannot drop them leaves them kept and takes
    // a new connection all the same.
    if (!handle->warm_for_write(origin) && !handle->drop_connections()) set(CURLOPT_FRESH_CONNECT, 1L);
    // A write goes out on the kept connection but is attempted once: libcurl's resend
    // after a reused connection died is refused. A libcurl without the pre-request
    // callback (older than 7.80) resends only over a reused connection, so there the
    // write takes a new one, closed afterwards.
    if (rc == CURLE_OK && (curl.easy_setopt(c, CURLOPT_PREREQFUNCTION, on_write_attempt) != CURLE_OK ||
                           curl.easy_setopt(c, CURLOPT_PREREQDATA, static_cast<void*>(&x)) != CURLE_OK)) {
      curl.easy_setopt(c, CURLOPT_PREREQFUNCTION, static_cast<curl_prereq_callback>(nullptr));
      set(CURLOPT_FRESH_CONNECT, 1L);
      set(CURLOPT_FORBID_REUSE, 1L);
    }
    // A body (empty for POST, PUT and PATCH without one, so Content-Length: 0 is sent).
    if (has_body || method != "DELETE") {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(has_body ? body->size() : 0));
      set(CURLOPT_POSTFIELDS, has_body ? body->data() : "");
    }
    set(CURLOPT_CUSTOMREQUEST, method_text.c_str());
  }
  set(CURLOPT_HTTPHEADER, headers.get());
  if (rc != CURLE_OK)
    return std::unexpected(make_error(ErrorKind::Transport, 0, std::string(curl.easy_strerror(rc))));

  const auto started = std::chrono::steady_clock::now();
  rc = transfer(curl, *handle, call);
  // Both limits end a transfer with the same code: the one whose time has come fired
  // (libcurl's timer may fire a moment before the limit has passed on this clock).
  const bool overran = rc == CURLE_OPERATION_TIMEDOUT && request_limit_.count() > 0 &&
                       std::chrono::steady_clock::now() - started >= request_limit_ - std::chrono::milliseconds(100);
  handle->note_transfer(std::string(origin), x.keep_alive);
  if (x.failure) return std::unexpected(make_error(ErrorKind::Transport, 0, failure_text(x.failure)));
  if (x.resend_refused) return std::unexpected(make_error(ErrorKind::Transport, 0, std::string(kNotSentAgain)));
  if (rc == CURLE_ABORTED_BY_CALLBACK && call && call->cancelled())
    return std::unexpected(make_error(ErrorKind::Cancelled));
  if (x.too_large) return std::unexpected(make_error(ErrorKind::TooLarge));
  if (rc != CURLE_OK) {
    std::string text = curl.easy_strerror(rc);
    std::string detail(errbuf.data());
    if (!detail.empty() && detail != text) text += ": " + detail;
    if (authorization_) scrub(text, authorization_->substr(6));
    support::curl::scrub_proxy_userinfo(text, common.proxy);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    bool stalled = rc == CURLE_OPERATION_TIMEDOUT && stall_limit_.count() > 0;
    ErrorKind kind = overran ? ErrorKind::Overran : stalled ? ErrorKind::Stalled : ErrorKind::Transport;
    return std::unexpected(make_error(kind, 0, std::move(text)));
  }
  long status = 0;
  curl.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  x.response.status = static_cast<int>(status);
  return std::move(x.response);
}

}  // namespace rivozud
