#include <gtest/gtest.h>

#include "support/report_print.hpp"

namespace {

TEST(RenderReport, CausesAreListedUnderTheMessage) {
  auto where = std::source_location::current();
  const std::string location = "\nLocation:\n    " + std::string(where.file_name()) + ":" +
                               std::to_string(where.line()) + ":" + std::to_string(where.column()) + "\n";
  EXPECT_EQ(support::render_report(support::Report("alone"), where), "Error: alone\n" + location);
  EXPECT_EQ(support::render_report(support::Report("root").context("outer"), where),
            "Error: outer\n\nCaused by:\n    root\n" + location);
  EXPECT_EQ(support::render_report(support::Report("root\nsecond line").context("middle").context("outer"), where),
            "Error: outer\n\nCaused by:\n   0: middle\n   1: root\n      second line\n" + location);
}

}  // namespace
