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

std::string render_report(const Report& report, std::source_location where);
// Write failures are ignored.
void print_report(std::ostream& out, const Report& report,
                  std::source_location where = std::source_location::current());

}  // namespace support
