// Writes an error report the way the top of the process shows it:
//   Error: <message>
//
//   Caused by:
//       <cause>            (one cause; several are numbered "   0: ", "   1: ", ...)
//
//   Location:
//       <file>:<line>:<column>
#pragma once

#include <ostream>
#include <source_location>
#include <string>

#include "support/report.hpp"

namespace support {

// A report with the place where it was raised to the top.
struct TopError {
  Report report;
  std::source_location where;
};

inline TopError at_top(Report report, std::source_location where = std::source_location::current()) {
  return {std::move(report), where};
}

// The location is shown relative to the source tree ("src/main.cpp:42:7").
std::string render_report(const Report& report, std::source_location where);
// Write failures are ignored.
void print_report(std::ostream& out, const Report& report,
                  std::source_location where = std::source_location::current());

}  // namespace support
