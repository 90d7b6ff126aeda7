// Forge operations on releases, their source archives and their attachments.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "rivozud-api/client.hpp"

namespace pallo_core::release {

inline constexpr std::string_view kNotFound = "could not find release {}";

// The filters of the release listing; unset ones are not sent.
struct ListQuery {
  std::optional<bool> draft;
  std::optional<bool> pre_release;  // sent as "pre-release"
  std::optional<std::string> q;
};

// The members of CreateReleaseOption / EditReleaseOption; unset ones go out as null.
struct ReleaseOption {
  std::optional<std::string> body;
  std::optional<bool> draft;
  std::optional<bool> hide_archive_links;
  std::optional<std::string> name;
  std::optional<bool> prerelease;
  std::optional<std::string> tag_name;
  std::optional<std::string> target_commitish;
};

// Where a download's bytes go, piece by piece; false stops the transfer.
using Write = std::function<bool(std::string_view piece)>;

// GET /repos/{owner}/{repo}/releases with the filters: the forge's first page.
rivozud::Result<rivozud::Json> list(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                    const ListQuery& query);
// GET /repos/{owner}/{repo}/releases/tags/{tag}: one `Release`.
rivozud::Result<rivozud::Json> get_by_tag(const rivozud::Client& api, std::string_view owner,
                                          std::string_view repo, std::string_view tag);
// Every page of the listing (no filters), then the first release whose name has
// exactly the bytes of `name`; none is "could not find release {name}".
rivozud::Result<rivozud::Json> find(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                    std::string_view name);

// POST /repos/{owner}/{repo}/releases: the created `Release`.
rivozud::Result<rivozud::Json> create(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                      const ReleaseOption& option);
// PATCH /repos/{owner}/{repo}/releases/{id}: the `Release` after the change.
rivozud::Result<rivozud::Json> edit(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                    std::int64_t id, const ReleaseOption& option);
// DELETE /repos/{owner}/{repo}/releases/{id}.
rivozud::Result<void> delete_release(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                     std::int64_t id);
// DELETE /repos/{owner}/{repo}/releases/tags/{tag}.
rivozud::Result<void> delete_by_tag(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                    std::string_view tag);

// GET /repos/{owner}/{repo}/archive/{archive}, the body streamed into `write`.
rivozud::Result<void> get_archive(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                  std::string_view archive, const Write& write);
// POST /repos/{owner}/{repo}/releases/{id}/assets?name={name} with the bytes as the
// multipart file part "attachment": the created `Attachment`.
rivozud::Result<rivozud::Json> create_attachment(const rivozud::Client& api, std::string_view owner,
                                                 std::string_view repo, std::int64_t id, std::string_view name,
                                                 std::string bytes);
// DELETE /repos/{owner}/{repo}/releases/{id}/assets/{attachment_id}.
rivozud::Result<void> delete_attachment(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                        std::int64_t release_id, std::int64_t asset_id);
// The attachment's record, then its bytes from {base}/attachments/{uuid} on the
// forge's own base URL (with the client's authentication), streamed into `write`.
rivozud::Result<void> download_attachment(const rivozud::Client& api, std::string_view owner,
                                          std::string_view repo, std::int64_t release_id, std::int64_t asset_id,
                                          const Write& write);
// The download address of an attachment: the base URL's path without a trailing empty
// segment, then "attachments" and the uuid as one percent-encoded segment. A uuid that
// is empty, "." or ".." is refused.
std::expected<support::Url, std::string> attachment_address(const support::Url& base, std::string_view uuid);

}  // namespace pallo_core::release
