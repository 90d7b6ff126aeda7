// The text of an error report that reaches the top of the process:
//   Error: <message>
//
//   Caused by:
//       <cause>            (several causes are numbered "   0: ", "   1: ", ...)
//
//   Location:
//       <file>:<line>:<column>
#pragma once

#include <source_location>
#include <string>

#include "support/report.hpp"

namespace cli {

// A report with the place where it was raised to the top.
struct TopError {
  support::Report report;
  std::source_location where;
};

inline TopError at_top(support::Report report, std::source_location where = std::source_location::current()) {
  return {std::move(report), where};
}

std::string render_report(const support::Report& report, const std::source_location& where);

}  // namespace cli
