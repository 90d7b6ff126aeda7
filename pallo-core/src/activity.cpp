/*
 * Reads the activity feed of an organisation or of a user, one request per call, with the optional
 * date filter added by a shared helper.
 */
#include "pallo-core/src/activity.hpp"

#include "support/time.hpp"

namespace pallo_core::activity {
namespace {

// Leaves the request untouched when no date is given, so both feeds can call it unconditionally.
void add_date(rivozud::Request& req, const std::optional<std::chrono::year_month_day>& date) {
  if (date) req.query("date", support::time::format_date(*date));
}

}  // namespace

rivozud::Result<rivozud::Json> list_org_feeds(const rivozud::Client& api, std::string_view org,
                                              const std::optional<std::chrono::year_month_day>& date) {
  auto req = api.get("/orgs/{org}/activities/feeds", {org});
  add_date(req, date);
  return req.list("Activity");
}

rivozud::Result<rivozud::Json> list_user_feeds(const rivozud::Client& api, std::string_view username,
                                               std::optional<bool> only_performed_by,
                                               const std::optional<std::chrono::year_month_day>& date) {
  auto req = api.get("/users/{username}/activities/feeds", {username});
  // The optional goes in as it is, and ahead of the date, which keeps the parameters in the order
  // the header promises.
  req.query("only-performed-by", only_performed_by);
  add_date(req, date);
  return req.list("Activity");
}

}  // namespace pallo_core::activity
