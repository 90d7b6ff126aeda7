/*
 * Renders a report's chain of messages as the text shown when an error ends the process. The first
 * message is the headline, the others are its causes, and the source location closes the text.
 */
#include "cli/error_report.hpp"

#include <fmt/format.h>

#include <string_view>

namespace cli {
namespace {

// The path inside the source tree ("src/main.cpp"), not the build machine's
// absolute path; the tree's root is where this very file sits.
std::string_view short_file(std::string_view file) {
  constexpr std::string_view self = __FILE__;
  constexpr std::string_view tail = "src/cli/error_report.cpp";
  if (self.ends_with(tail)) {
    std::string_view root = self.substr(0, self.size() - tail.size());
    if (!root.empty() && file.starts_with(root)) return file.substr(root.size());
  }
  return file;
}

// Continuation lines are indented to sit under the start of the text, so a multi-line message
// stays in its column.
void append_indented(std::string& out, std::string_view text, std::string_view first, std::size_t indent) {
  out += first;
  for (char c : text) {
    out += c;
    if (c == '\n') out.append(indent, ' ');
  }
  out += '\n';
}

}  // namespace

std::string render_report(const support::Report& report, const std::source_location& where) {
  const auto& chain = report.chain();
  std::string out = "Error: ";
  append_indented(out, chain.front(), "", 0);
  if (chain.size() > 1) {
    out += "\nCaused by:\n";
    if (chain.size() == 2) {
      append_indented(out, chain[1], "    ", 4);
    } else {
      // Causes count from 0, so chain[1] is "   0: "; that prefix is six wide, hence the indent.
      for (std::size_t i = 1; i < chain.size(); ++i)
        append_indented(out, chain[i], fmt::format("{:>4}: ", i - 1), 6);
    }
  }
  out += fmt::format("\nLocation:\n    {}:{}:{}\n", short_file(where.file_name()), where.line(), where.column());
  return out;
}

}  // namespace cli
