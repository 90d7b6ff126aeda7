/*
 * Answers wiki reads by handing back the result of one client call chain, or of the repo module,
 * errors included.
 */
#include "pallo-core/src/wiki.hpp"

#include "pallo-core/src/repo.hpp"

namespace pallo_core::wiki {

rivozud::Result<rivozud::Json> get_repo(const rivozud::Client& api, std::string_view owner, std::string_view repo) {
  return pallo_core::repo::get(api, owner, repo);
}

// Fails when the forge sends no total, because `all` keeps its default Untotalled::fails.
rivozud::Result<rivozud::Json> list_pages(const rivozud::Client& api, std::string_view owner, std::string_view repo) {
  return api.get("/repos/{owner}/{repo}/wiki/pages", {owner, repo}).all("WikiPageMetaData");
}

rivozud::Result<rivozud::Json> get_page(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                        std::string_view page) {
  // A page "a/b" stays one segment, "a%2Fb"; ".." is refused unsent.
  return api.get("/repos/{owner}/{repo}/wiki/page/{pageName}", {owner, repo, page}).record("WikiPage");
}

}  // namespace pallo_core::wiki
