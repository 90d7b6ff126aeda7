// Forge operations on a repository's wiki.
#pragma once

#include <string_view>

#include "rivozud-api/client.hpp"

namespace pallo_core::wiki {

// The repository's `Repository` record (the wiki's clone URL derives from it): the same
// request as reading the repository itself.
rivozud::Result<rivozud::Json> get_repo(const rivozud::Client& api, std::string_view owner, std::string_view repo);
// Every page of GET /repos/{owner}/{repo}/wiki/pages: the `WikiPageMetaData` of all
// pages, in the order received.
rivozud::Result<rivozud::Json> list_pages(const rivozud::Client& api, std::string_view owner, std::string_view repo);
// GET /repos/{owner}/{repo}/wiki/page/{pageName}: one `WikiPage`, its base64 content as sent.
rivozud::Result<rivozud::Json> get_page(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                        std::string_view page);

}  // namespace pallo_core::wiki
