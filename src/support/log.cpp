/*
 * Formats events as single text lines and writes them to a file descriptor, provided an installed
 * filter admits their level and target. install() publishes one Logger through an atomic pointer,
 * and while that is null enabled() answers false and event() drops what it gets. event() tests the
 * filter before it formats, so a refused event costs no formatting, and takes the mutex only
 * around the write. Filter::parse() leaves its directives sorted by falling target length, an
 * order Filter::enabled() needs for its early exit.
 */
#include "support/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "support/url.hpp"
#include "support/utf8.hpp"

namespace support::log {
namespace {

constexpr const char* kReset = "\x1b[0m";
constexpr const char* kDim = "\x1b[2m";
constexpr const char* kItalic = "\x1b[3m";

// Names are padded to five characters, so that the targets after them line up.
std::string_view level_name(Level l) {
  switch (l) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return " INFO";
    case Level::warn: return " WARN";
    case Level::error: return "ERROR";
  }
  return "?????";
}

const char* level_color(Level l) {
  switch (l) {
    case Level::trace: return "\x1b[35m";
    case Level::debug: return "\x1b[34m";
    case Level::info: return "\x1b[32m";
    case Level::warn: return "\x1b[33m";
    case Level::error: return "\x1b[31m";
  }
  return "";
}

// Verbosity rank: error 0 .. trace 4.
int rank(Level l) { return 4 - static_cast<int>(l); }

// Gives a level on the scale of rank(), ignoring case. "off" is -1, below the 0 of error, so no
// event passes it; an unknown word gives nullopt, which the caller can tell from "off".
std::optional<int> parse_level(std::string_view s) {
  std::string lower(s);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "off") return -1;
  if (lower == "error") return 0;
  if (lower == "warn") return 1;
  if (lower == "info") return 2;
  if (lower == "debug") return 3;
  if (lower == "trace") return 4;
  return std::nullopt;
}

// Spaces are not accepted, so in "info, debug" the entry " debug" is neither a level nor a target
// and the whole filter is refused.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// Text fields are quoted; control characters and quotes are escaped.
void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
}

struct Logger {
  Options options;
  std::mutex write_mutex;
};

std::atomic<Logger*> g_logger{nullptr};

std::string now_stamp() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  // gmtime_r fills the caller's own tm, since several threads may stamp lines at once.
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

// Continues after a short write or an interrupting signal, so one line may take several calls;
// event() holds the mutex across them all.
void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a log line that cannot be written is dropped
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Field url(std::string_view name, const Url& value) { return display(name, value.without_credentials().href()); }

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  std::size_t pos = 0;
  // The bound includes text.size() so that an empty text or a trailing comma still yields an empty
  // entry, which is skipped. The last entry sets pos to size + 1, which ends the loop.
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view entry = text.substr(pos, comma - pos);
    pos = comma + 1;
    if (entry.empty()) continue;  // "info," and ",," carry no directive
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      // Levels are tried before targets: "info" sets the level for every target, while "kestrune"
      // becomes a target let through up to trace (4).
      if (auto lvl = parse_level(entry)) f.directives_.push_back({"", *lvl});
      else if (valid_target(entry)) f.directives_.push_back({std::string(entry), 4});
      else return std::nullopt;
    } else {
      std::string_view target = entry.substr(0, eq);
      auto lvl = parse_level(entry.substr(eq + 1));
      // Only the first '=' splits an entry, so "a=b=info" fails on the level "b=info", and "=info"
      // fails on its empty target.
      if (!lvl || !valid_target(target)) return std::nullopt;
      f.directives_.push_back({std::string(target), *lvl});
    }
  }
  if (f.directives_.empty()) return std::nullopt;
  // Most specific first; a later directive for the same target replaces an earlier one.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

// With "info,kestrune=debug,kestrune::http=off", a debug event of "kestrune::db" passes (3 <= 3),
// an error of "kestrune::http" does not (0 > -1), and other targets stop at info. A target that no
// directive matches is disabled.
bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // Targets only get shorter from here, so none can beat the match. Those of equal length are
    // still looked at, as a later duplicate must win.
    if (best && d.target.size() < best->target.size()) break;
    if (!d.target.empty()) {
      if (!target.starts_with(d.target)) continue;
      // "kestrune" covers "kestrune::http" but not "kestrunex".
      if (target.size() != d.target.size() && !target.substr(d.target.size()).starts_with("::")) continue;
    }
    best = &d;  // the last of equally specific ones wins
  }
  return best && rank(level) <= best->max;
}

Options options_from_env() {
  Options o;
  if (const char* f = std::getenv(kFilterVariable); f && utf8::valid(f)) {
    // A filter that does not parse leaves the default of Options in place.
    if (auto parsed = Filter::parse(f)) o.filter = std::move(*parsed);
  }
  const char* nc = std::getenv("NO_COLOR");
  o.color = !(nc && *nc && utf8::valid(nc));
  return o;
}

void install(Options options) {
  static std::once_flag once;
  std::call_once(once, [&] {
    // Lives for the rest of the process: threads may log until exit.
    g_logger.store(new Logger{std::move(options), {}}, std::memory_order_release);
  });
}

bool enabled(Level level, std::string_view target) {
  Logger* l = g_logger.load(std::memory_order_acquire);
  return l && l->options.filter.enabled(level, target);
}

std::string format_line(std::string_view timestamp, Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool color) {
  std::string line;
  line.reserve(96 + message.size());
  if (!timestamp.empty()) {
    if (color) line += kDim;
    line += timestamp;
    if (color) line += kReset;
    line += ' ';
  }
  if (color) line += level_color(level);
  line += level_name(level);
  if (color) line += kReset;
  line += ' ';
  if (color) line += kDim;
  line += target;
  line += ':';
  if (color) line += kReset;
  line += ' ';
  line += message;
  for (const auto& f : fields) {
    line += ' ';
    if (color) line += kItalic;
    line += f.name;
    // The reset ends the italics of the name, which would otherwise carry over to the dimmed '='.
    if (color) line += kReset, line += kDim;
    line += '=';
    if (color) line += kReset;
    switch (f.kind) {
      case Field::Kind::boolean: line += f.b ? "true" : "false"; break;
      case Field::Kind::integer: line += std::to_string(f.i); break;
      case Field::Kind::text: append_quoted(line, f.s); break;
      case Field::Kind::display: line += f.s; break;
    }
  }
  line += '\n';
  return line;
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  Logger* l = g_logger.load(std::memory_order_acquire);
  if (!l || !l->options.filter.enabled(level, target)) return;
  std::string line = format_line(now_stamp(), level, target, message, fields, l->options.color);
  std::lock_guard lock(l->write_mutex);
  write_all(l->options.fd, line);
}

}  // namespace support::log
