#include "support/report_print.hpp"

#include <string_view>

namespace support {
namespace {

// The path inside the source tree ("src/main.cpp"), not the build machine's
// absolute path; the tree's root is where this very file sits.
std::string_view short_file(std::string_view file) {
  constexpr std::string_view self = __FILE__;
  constexpr std::string_view tail = "src/support/report_print.cpp";
  if (self.ends_with(tail)) {
    std::string_view root = self.substr(0, self.size() - tail.size());
    if (!root.empty() && file.starts_with(root)) return file.substr(root.size());
  }
  return file;
}

// Appends `text`, indenting every line after the first by `indent` blanks.
void append_indented(std::string& out, const std::string& text, std::size_t indent) {
  for (char ch : text) {
    out += ch;
    if (ch == '\n') out.append(indent, ' ');
  }
}

}  // namespace

std::string render_report(const Report& report, std::source_location where) {
  const auto& chain = report.chain();
  std::string out = "Error: ";
  append_indented(out, chain.front(), 0);
  out += '\n';
  if (chain.size() == 2) {
    out += "\nCaused by:\n    ";
    append_indented(out, chain[1], 4);
    out += '\n';
  } else if (chain.size() > 2) {
    out += "\nCaused by:\n";
    for (std::size_t i = 1; i < chain.size(); ++i) {
      std::string number = std::to_string(i - 1);
      if (number.size() < 4) out.append(4 - number.size(), ' ');
      out += number;
      out += ": ";
      append_indented(out, chain[i], 6);
      out += '\n';
    }
  }
  out += "\nLocation:\n    ";
  out += short_file(where.file_name());
  out += ':' + std::to_string(where.line()) + ':' + std::to_string(where.column()) + '\n';
  return out;
}

void print_report(std::ostream& out, const Report& report, std::source_location where) {
  try {
    out << render_report(report, where) << std::flush;
  } catch (...) {
  }
  out.clear();
}

}  // namespace support
