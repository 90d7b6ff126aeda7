// Human-readable log lines on standard error:
//   2026-01-02T03:04:05.678901Z  INFO kestrune: write policy edit=false delete=false
// Installed once under `serve`; until then (and under `version`) events are dropped.
// Thread-safe: every line is formatted first and written with one write call.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {
class Url;
}

namespace support::log {

enum class Level { trace, debug, info, warn, error };

// The variable that holds the filter directives ("info", "kestrune=debug,warn").
inline constexpr const char* kFilterVariable = "KESTRUNE_LOG";

// One named field of an event. A text field is written quoted with escapes; a
// display field (URL, socket address) is written as it is.
struct Field {
  enum class Kind { boolean, integer, text, display };
  std::string_view name;
  Kind kind;
  bool b = false;
  std::int64_t i = 0;
  std::string s;
};

inline Field flag(std::string_view name, bool value) { return {name, Field::Kind::boolean, value, 0, {}}; }
inline Field number(std::string_view name, std::int64_t value) { return {name, Field::Kind::integer, false, value, {}}; }
inline Field text(std::string_view name, std::string_view value) {
  return {name, Field::Kind::text, false, 0, std::string(value)};
}
inline Field display(std::string_view name, std::string_view value) {
  return {name, Field::Kind::display, false, 0, std::string(value)};
}
// A URL shown without its user name and password.
Field url(std::string_view name, const Url& value);

// A parsed filter: directives of "level" or "target=level" (or a bare target,
// meaning every level). The most specific matching target wins.
class Filter {
 public:
  // Nothing when the text is not a valid directive list (one bad entry is enough).
  static std::optional<Filter> parse(std::string_view text);
  static Filter info() { return *parse("info"); }
  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    int max;             // highest verbosity let through; -1 for off
  };
  std::vector<Directive> directives_;  // most specific first
};

struct Options {
  Filter filter = Filter::info();
  bool color = true;
  int fd = 2;
};

// Reads the filter variable (fallback "info") and NO_COLOR (non-empty: no colours).
Options options_from_env();

// Installs the process-wide logger. Only the first call has an effect.
void install(Options options);

bool enabled(Level level, std::string_view target);
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// The line an event becomes (without the time stamp when `timestamp` is empty); for tests.
std::string format_line(std::string_view timestamp, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields, bool color);

inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::warn, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::debug, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::error, target, message, fields);
}

}  // namespace support::log
