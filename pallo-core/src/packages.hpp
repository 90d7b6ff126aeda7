// Forge operations on an owner's packages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "rivozud-api/client.hpp"

namespace pallo_core::packages {

// GET /packages/{owner}: every page of `Package` records; `type` and `q` only when set.
rivozud::Result<rivozud::Json> list(const rivozud::Client& api, std::string_view owner,
                                    const std::optional<std::string>& type, const std::optional<std::string>& q);
// GET /packages/{owner}/{type}/{name}/{version}: one `Package`.
rivozud::Result<rivozud::Json> get(const rivozud::Client& api, std::string_view owner, std::string_view type,
                                   std::string_view name, std::string_view version);
// GET /packages/{owner}/{type}/{name}/{version}/files: the `PackageFile` list, one request.
rivozud::Result<rivozud::Json> list_files(const rivozud::Client& api, std::string_view owner, std::string_view type,
                                          std::string_view name, std::string_view version);
// DELETE /packages/{owner}/{type}/{name}/{version}.
rivozud::Result<void> remove(const rivozud::Client& api, std::string_view owner, std::string_view type,
                             std::string_view name, std::string_view version);

}  // namespace pallo_core::packages
