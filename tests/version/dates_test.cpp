#include <gtest/gtest.h>

#include "version/check.hpp"

namespace {

struct DateCase {
  const char* remote;
  const char* local;
  std::optional<bool> newer;
};

TEST(CompareBuildDates, ComparesInstantsAcrossZonesAndForms) {
  const DateCase cases[] = {
      // the same instant is not newer, whatever the offset
      {"Thu, 25 Jun 2026 09:19:37 GMT", "2026-06-25T09:19:37Z", false},
      {"Thu, 25 Jun 2026 11:19:37 +0200", "2026-06-25T09:19:37Z", false},
      {"Thu, 25 Jun 2026 09:19:38 GMT", "2026-06-25T09:19:37Z", true},
      // later wall clock, earlier instant
      {"Thu, 25 Jun 2026 10:19:36 +0100", "2026-06-25T09:19:37Z", false},
      {"Thu, 25 Jun 2026 04:19:38 EST", "2026-06-25T09:19:37Z", true},
      {"25 Jun 2026 09:20 UT", "2026-06-25T09:19:37Z", true},
      {"Thu, 25 Jun 26 09:19:38 GMT", "2026-06-25T09:19:37Z", true},
      // fractions of the local time count
      {"Thu, 25 Jun 2026 09:19:37 GMT", "2026-06-25T09:19:36.999Z", true},
      {"Thu, 25 Jun 2026 09:19:37 GMT", "2026-06-25T11:19:37+02:00", false},
      // unparseable on either side
      {"Fri, 25 Jun 2026 09:19:37 GMT", "2026-06-25T09:19:37Z", std::nullopt},  // wrong weekday
      {"Thu, 31 Jun 2026 09:19:37 GMT", "2026-06-25T09:19:37Z", std::nullopt},
      {"2026-06-25T09:19:38Z", "2026-06-25T09:19:37Z", std::nullopt},
      {"Thu, 25 Jun 2026 09:19:38", "2026-06-25T09:19:37Z", std::nullopt},
      {"Thu, 25 Jun 2026 24:00:00 GMT", "2026-06-25T09:19:37Z", std::nullopt},
      {"", "2026-06-25T09:19:37Z", std::nullopt},
      {"Thu, 25 Jun 2026 09:19:38 GMT", "2026-06-25 09:19:37Z", std::nullopt},
      {"Thu, 25 Jun 2026 09:19:38 GMT", "2026-06-25T09:19:37", std::nullopt},
      {"Thu, 25 Jun 2026 09:19:38 GMT", "", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(version::compare_build_dates(c.remote, c.local), c.newer) << c.remote << " vs " << c.local;
}

TEST(AssetUrl, DropsEveryTrailingSlashOfTheBase) {
  EXPECT_EQ(version::asset_url("https://f.example/api/packages/o/generic/kestrune//", "kestrune-linux-x86_64"),
            "https://f.example/api/packages/o/generic/kestrune/latest/kestrune-linux-x86_64");
  EXPECT_EQ(version::asset_url("http://127.0.0.1:9/p", "a"), "http://127.0.0.1:9/p/latest/a");
}

}  // namespace
