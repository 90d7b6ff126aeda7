#include "support/report_print.hpp"

namespace support {
namespace {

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
  out += where.file_name();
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
