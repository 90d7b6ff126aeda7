#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <regex>

#include "version/build_info.hpp"
#include "version/check.hpp"
#include "version/mod.hpp"

namespace {

std::string run_capture(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    std::array<char, 512> buf;
    while (auto n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    ::pclose(p);
  }
  return out;
}

TEST(Banner, CarriesThisBuildsRevisionAndTime) {
  const std::string banner(version::banner());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(banner, m,
                               std::regex(R"(0\.2\.3 \(([0-9a-f]{12}), built (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)\))")))
      << banner;
  EXPECT_EQ(m[1].str(), version::build::kRevision);
  EXPECT_EQ(m[2].str(), version::build::kBuildTime);
  // The build time is a real instant, not in the future.
  EXPECT_EQ(version::compare_build_dates("Thu, 01 Jan 2026 00:00:00 GMT", version::build::kBuildTime), false);
  // When built from a git checkout, the revision names a commit of it.
  const std::string root = std::string(TESTS_DIR) + "/..";
  if (run_capture("git -C '" + root + "' rev-parse --git-dir 2>/dev/null").empty()) GTEST_SKIP() << "not a checkout";
  EXPECT_NE(run_capture("git -C '" + root + "' cat-file -t " + std::string(version::build::kRevision) + " 2>/dev/null"),
            "");
}

TEST(Banner, ShowAndVersionFlagPrintTheSameLine) {
  const std::string line = "kestrune " + std::string(version::banner()) + "\n";
  EXPECT_EQ(run_capture(std::string("'") + KESTRUNE_BINARY + "' version show"), line);
  EXPECT_EQ(run_capture(std::string("'") + KESTRUNE_BINARY + "' version"), line);
  EXPECT_EQ(run_capture(std::string("'") + KESTRUNE_BINARY + "' --version"), line);
}

}  // namespace
