// Forge operations on the attachments (assets) of an issue.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rivozud-api/client.hpp"

namespace pallo_core::issues {

// GET /repos/{owner}/{repo}/issues/{index}/assets: a list of `Attachment`, one request.
rivozud::Result<rivozud::Json> list_attachments(const rivozud::Client& api, std::string_view owner,
                                                std::string_view repo, std::int64_t index);
// POST /repos/{owner}/{repo}/issues/{index}/assets?name={name}, the bytes as the one
// multipart file part "attachment": the created `Attachment`.
rivozud::Result<rivozud::Json> create_attachment(const rivozud::Client& api, std::string_view owner,
                                                 std::string_view repo, std::int64_t index, std::string bytes,
                                                 std::string_view name);
// DELETE /repos/{owner}/{repo}/issues/{index}/assets/{attachment_id}.
rivozud::Result<void> delete_attachment(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                        std::int64_t index, std::int64_t asset_id);

// The multipart body of an attachment upload: one part "attachment" with the file name
// "file" and no content type of its own (the forge names the attachment from `name`).
std::vector<rivozud::FormPart> attachment_form(std::string bytes);

}  // namespace pallo_core::issues
