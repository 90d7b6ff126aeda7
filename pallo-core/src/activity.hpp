// Forge operations on activity feeds (of an organisation or of a user).
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "rivozud-api/client.hpp"

namespace pallo_core::activity {

// GET /orgs/{org}/activities/feeds, "date" when given: the forge's first page of
// `Activity` records.
rivozud::Result<rivozud::Json> list_org_feeds(const rivozud::Client& api, std::string_view org,
                                              const std::optional<std::chrono::year_month_day>& date);

// GET /users/{username}/activities/feeds, "only-performed-by" then "date", each when
// given: the forge's first page of `Activity` records.
rivozud::Result<rivozud::Json> list_user_feeds(const rivozud::Client& api, std::string_view username,
                                               std::optional<bool> only_performed_by,
                                               const std::optional<std::chrono::year_month_day>& date);

}  // namespace pallo_core::activity
