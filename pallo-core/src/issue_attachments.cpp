/*
 * Lists, uploads and deletes the attachments of one issue; an upload carries its bytes as a
 * multipart form and its name in the query.
 */
#include "pallo-core/src/issue_attachments.hpp"

namespace pallo_core::issues {

// Takes the bytes by value and moves them into the part, so a caller that moves its buffer in, as
// create_attachment does, avoids copying a large file.
std::vector<rivozud::FormPart> attachment_form(std::string bytes) {
  return {rivozud::FormPart{"attachment", std::string("file"), std::move(bytes), std::nullopt}};
}

rivozud::Result<rivozud::Json> list_attachments(const rivozud::Client& api, std::string_view owner,
                                                std::string_view repo, std::int64_t index) {
  return api.get("/repos/{owner}/{repo}/issues/{index}/assets", {owner, repo, index}).list("Attachment");
}

rivozud::Result<rivozud::Json> create_attachment(const rivozud::Client& api, std::string_view owner,
                                                 std::string_view repo, std::int64_t index, std::string bytes,
                                                 std::string_view name) {
  return api.post("/repos/{owner}/{repo}/issues/{index}/assets", {owner, repo, index})
      .query("name", name)
      .multipart(attachment_form(std::move(bytes)))
      .record("Attachment");
}

rivozud::Result<void> delete_attachment(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                        std::int64_t index, std::int64_t asset_id) {
  // Both numbers are needed, in this order: the issue's index within the repository, then the
  // attachment's own id.
  return api.del("/repos/{owner}/{repo}/issues/{index}/assets/{attachment_id}", {owner, repo, index, asset_id})
      .none();
}

}  // namespace pallo_core::issues
