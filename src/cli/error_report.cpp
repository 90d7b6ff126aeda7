#include "cli/error_report.hpp"

#include <fmt/format.h>

#include <string_view>

namespace cli {
namespace {

// The path from the source tree's "src/" on, not the build machine's absolute path.
std::string_view short_file(std::string_view file) {
  if (auto pos = file.rfind("/src/"); pos != std::string_view::npos) return file.substr(pos + 1);
  return file;
}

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
      for (std::size_t i = 1; i < chain.size(); ++i)
        append_indented(out, chain[i], fmt::format("{:>4}: ", i - 1), 6);
    }
  }
  out += fmt::format("\nLocation:\n    {}:{}:{}\n", short_file(where.file_name()), where.line(), where.column());
  return out;
}

}  // namespace cli
