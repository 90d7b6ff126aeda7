// Argument records of the issue attachment tools.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/issue_params.hpp"
#include "server/params.hpp"

namespace server {

// Two ways to supply the bytes share this record: a path on the server, or Base64 content with a
// filename. All four optional members are independent, so the type itself can hold both sources,
// neither, or content without a filename; the rule that links them appears here only in the
// descriptions.
struct AddIssueAttachmentParams {
  std::string owner;
  std::string repo;
  // Strings start empty by themselves, but an integer member would be indeterminate without this
  // initialiser.
  std::int64_t index = 0;
  std::optional<std::string> file_path;
  std::optional<std::string> content;
  // `filename` belongs to `content` and its extension suggests the MIME type, while `name` is only
  // the label. With filename `shot.png` and no name, the attachment is called `shot.png`.
  std::optional<std::string> filename;
  std::optional<std::string> name;
  // The alias shortens the member pointers below; the quoted record name is separate text and has
  // to be kept in step with the struct by hand.
  static constexpr auto record() {
    using P = AddIssueAttachmentParams;
    return params::record<P>(
        "AddIssueAttachmentParams", params::segment("owner", &P::owner, issue_text::kOwner),
        params::segment("repo", &P::repo, issue_text::kRepo), params::field("index", &P::index, issue_text::kIndex),
        params::field("file_path", &P::file_path,
                      "Absolute path of a local file to upload, read from the server's\n"
                      "filesystem. Provide this OR `content`, not both. Path-based upload only\n"
                      "works when the server shares a filesystem with the caller (stdio transport)."),
        params::field("content", &P::content,
                      "Base64-encoded file bytes to upload. Provide this OR `file_path`, not both.\n"
                      "Use this from the HTTP transport, where the server cannot read the\n"
                      "caller's files. Requires `filename`."),
        params::field("filename", &P::filename,
                      "File name for `content` (e.g. `screenshot.png`); its extension is what\n"
                      "Rivozud uses to infer the attachment's MIME type. Required with `content`."),
        params::field("name", &P::name, "Attachment name; unset uses `filename` or the uploaded file's name."));
  }
};

// `index` picks the issue and `asset_id` the attachment on it. Both have the same integer type, so
// swapping them, here or at a call, compiles without complaint and would address another
// attachment.
struct DeleteIssueAttachmentParams {
  std::string owner;
  std::string repo;
  std::int64_t index = 0;
  std::int64_t asset_id = 0;
  static constexpr auto record() {
    using P = DeleteIssueAttachmentParams;
    return params::record<P>("DeleteIssueAttachmentParams", params::segment("owner", &P::owner, issue_text::kOwner),
                             params::segment("repo", &P::repo, issue_text::kRepo),
                             params::field("index", &P::index, issue_text::kIndex),
                             params::field("asset_id", &P::asset_id, "Attachment (asset) id to delete."));
  }
};

// Identifies the attachment by the same four members as the delete record and adds where to put
// it.
struct DownloadIssueAttachmentParams {
  std::string owner;
  std::string repo;
  std::int64_t index = 0;
  std::int64_t asset_id = 0;
  // Unset is a meaningful choice, a temp file named after the attachment, and differs from an
  // empty string, which counts as a given path. The path is on the machine where the server runs.
  std::optional<std::string> dest_path;
  static constexpr auto record() {
    using P = DownloadIssueAttachmentParams;
    return params::record<P>(
        "DownloadIssueAttachmentParams", params::segment("owner", &P::owner, issue_text::kOwner),
        params::segment("repo", &P::repo, issue_text::kRepo), params::field("index", &P::index, issue_text::kIndex),
        params::field("asset_id", &P::asset_id, "Attachment (asset) id to download."),
        params::field("dest_path", &P::dest_path,
                      "Absolute path to write the attachment to; unset writes to a temp file\n"
                      "named after the attachment."));
  }
};

}  // namespace server
