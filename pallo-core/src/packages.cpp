/*
 * Reads and deletes packages of one owner through the forge client. The listing takes optional
 * filters and gathers every page, while the other operations address a single version by owner,
 * type, name and version.
 */
#include "pallo-core/src/packages.hpp"

namespace pallo_core::packages {

namespace {
// Shared by `get` and `remove`, which differ only in the HTTP method. Both must pass their four
// values in this order.
constexpr std::string_view kVersion = "/packages/{owner}/{type}/{name}/{version}";
}

rivozud::Result<rivozud::Json> list(const rivozud::Client& api, std::string_view owner,
                                    const std::optional<std::string>& type, const std::optional<std::string>& q) {
  auto req = api.get("/packages/{owner}", {owner});
  // Both filters are put on the request before `all` sends it.
  req.query("type", type);
  req.query("q", q);
  return req.all("Package");
}

rivozud::Result<rivozud::Json> get(const rivozud::Client& api, std::string_view owner, std::string_view type,
                                   std::string_view name, std::string_view version) {
  return api.get(kVersion, {owner, type, name, version}).record("Package");
}

rivozud::Result<rivozud::Json> list_files(const rivozud::Client& api, std::string_view owner, std::string_view type,
                                          std::string_view name, std::string_view version) {
  return api.get("/packages/{owner}/{type}/{name}/{version}/files", {owner, type, name, version}).list("PackageFile");
}

rivozud::Result<void> remove(const rivozud::Client& api, std::string_view owner, std::string_view type,
                             std::string_view name, std::string_view version) {
  // The path names one version, so other versions of the package are left alone.
  return api.del(kVersion, {owner, type, name, version}).none();
}

}  // namespace pallo_core::packages
