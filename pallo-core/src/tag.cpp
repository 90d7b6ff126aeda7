/*
 * Lists, reads, creates and deletes a repository's tags, one request per call. Listing is paged by
 * the caller with a fixed page size; the other operations find a tag by its name or, for creation,
 * name it in the body.
 */
#include "pallo-core/src/tag.hpp"

namespace pallo_core::tag {

using rivozud::nullable;

rivozud::Result<rivozud::Json> list(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                    std::uint32_t page) {
  // Page is passed through unchecked, so the caller does the stepping: fetching more tags means
  // calling again with the next number.
  return api.get("/repos/{owner}/{repo}/tags", {owner, repo}).page(page).limit(kPageSize).list("Tag");
}

rivozud::Result<rivozud::Json> view(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                    std::string_view name) {
  return api.get("/repos/{owner}/{repo}/tags/{tag}", {owner, repo, name}).record("Tag");
}

rivozud::Result<rivozud::Json> create(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                      const CreateOption& o) {
  return api.post("/repos/{owner}/{repo}/tags", {owner, repo})
      .body(rivozud::option("CreateTagOption",
                            {{"message", nullable(o.message)}, {"tag_name", o.tag_name}, {"target", nullable(o.target)}}))
      .record("Tag");
}

rivozud::Result<void> remove(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                             std::string_view name) {
  return api.del("/repos/{owner}/{repo}/tags/{tag}", {owner, repo, name}).none();
}

}  // namespace pallo_core::tag
