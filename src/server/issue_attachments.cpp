// The issue attachment tools: listing, upload (from a local file or base64 text),
// download to a local file, deletion.
#include <climits>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "pallo-client/src/attachments.hpp"
#include "pallo-core/src/issue_attachments.hpp"
#include "server/attachment_params.hpp"
#include "server/download.hpp"
#include "server/forge_answer.hpp"
#include "server/rivozud_server.hpp"
#include "server/upload.hpp"
#include "support/utf8.hpp"

namespace server {
namespace {

namespace issues = pallo_core::issues;
namespace attachments = pallo_client::attachments;

constexpr std::string_view kBoth = "provide exactly one of `file_path` or `content`, not both";
constexpr std::string_view kNeither = "provide either `file_path` or `content` (with `filename`)";
constexpr std::string_view kNoName = "`filename` is required with `content`";
constexpr std::string_view kNoAttachment = "no attachment with id {} on issue #{}";
constexpr std::string_view kNoUrl = "attachment {} has no download url";
constexpr std::string_view kBadUrl = "attachment {} has an unusable download url: {}";
constexpr std::string_view kFilePathOverHttp =
    "`file_path` names a file on the server's filesystem and is refused over the HTTP transport; send the "
    "file's bytes as base64 in `content` with `filename` instead";

ToolResult list_issue_attachments(const rivozud::Client& api, IssueParams p) {
  return answer(issues::list_attachments(api, p.owner, p.repo, p.index));
}

// Every argument check (and the file read) comes before any credential is read.
ToolResult add_issue_attachment(const RivozudServer& s, AddIssueAttachmentParams p) {
  if (p.file_path && p.content) return std::unexpected(invalid_request(std::string(kBoth)));
  if (!p.file_path && !p.content) return std::unexpected(invalid_request(std::string(kNeither)));
  auto bytes = p.file_path ? read_upload(s, *p.file_path, kFilePathOverHttp) : decode_content(*p.content);
  if (!bytes) return std::unexpected(bytes.error());
  // A file is named after its path (`filename` is not consulted), `content` by `filename`.
  std::optional<std::string> derived = p.filename;
  if (p.file_path) {
    auto last = last_component(*p.file_path);
    derived = last ? std::optional<std::string>(*last) : std::nullopt;
  }
  std::optional<std::string> name = p.name ? p.name : derived;
  if (!name) return std::unexpected(invalid_request(std::string(kNoName)));
  auto api = ToolTable::client_for(s, p);
  if (!api) return std::unexpected(api.error());
  return answer(issues::create_attachment(*api, p.owner, p.repo, p.index, std::move(*bytes), *name));
}

ToolResult delete_issue_attachment(const rivozud::Client& api, DeleteIssueAttachmentParams p) {
  return answer(issues::delete_attachment(api, p.owner, p.repo, p.index, p.asset_id),
                {{"asset_id", p.asset_id}, {"deleted", true}, {"index", p.index}});
}

// The file name in the temporary directory: the final component of the attachment's
// name, else a numbered one. A control character (NUL included) makes a name unusable
// (a NUL would cut the name short on its way to the file system), and so does a name
// longer than a file name may be.
std::string default_file_name(const rivozud::Json& attachment, std::int64_t index, std::int64_t asset_id) {
  const auto& name = attachment["name"];
  if (name.is_string()) {
    std::string_view text = name.get_ref<const std::string&>();
    std::string_view last = text.substr(text.rfind('/') + 1);
    if (!last.empty() && last != "." && last != ".." && last.size() <= NAME_MAX && !support::utf8::has_control(last))
      return std::string(last);
  }
  return fmt::format("issue-{}-asset-{}", index, asset_id);
}

ToolResult download_issue_attachment(const RivozudServer& s, DownloadIssueAttachmentParams p) {
  if (auto ok = check_dest_path(s, p.dest_path); !ok) return std::unexpected(ok.error());
  // The token is needed as a value for the download request itself.
  auto both = s.api_and_token();
  if (!both) return std::unexpected(both.error());
  auto& [api, token] = *both;

  // The listing gives the download's address and default name; it is sent only once
  // a given `dest_path` is ready to be written.
  std::optional<support::Url> url;
  std::optional<std::string> download_token;
  auto find = [&]() -> std::expected<std::string, McpError> {
    auto listed = issues::list_attachments(api, p.owner, p.repo, p.index);
    if (!listed) return std::unexpected(forge_error(listed.error()));
    auto chosen = std::find_if(listed->begin(), listed->end(), [&](const rivozud::Json& a) {
      const auto& id = a["id"];
      return id.is_number_integer() && id.get<std::int64_t>() == p.asset_id;
    });
    if (chosen == listed->end())
      return std::unexpected(invalid_request(fmt::format(fmt::runtime(kNoAttachment), p.asset_id, p.index)));
    const auto& link = (*chosen)["browser_download_url"];
    if (!link.is_string()) return std::unexpected(internal(fmt::format(fmt::runtime(kNoUrl), p.asset_id)));
    auto parsed = support::Url::parse(link.get_ref<const std::string&>());
    if (!parsed) return std::unexpected(internal(fmt::format(fmt::runtime(kBadUrl), p.asset_id, parsed.error())));
    url = std::move(*parsed);
    // The token goes only to the forge's own scheme, host and port.
    if (token && attachments::same_origin(*url, s.host())) download_token = token;
    return default_file_name(*chosen, p.index, p.asset_id);
  };

  return write_download(p.dest_path, find, [&](const DownloadWrite& write) -> std::expected<void, McpError> {
    auto r = attachments::download_attachment(*url, download_token, write);
    if (!r) return std::unexpected(internal(r.error().message()));
    return {};
  });
}

}  // namespace

void register_issue_attachment_tools(ToolTable& table) {
  table.add<IssueParams>("list_issue_attachments", Tier::read,
                         "List an issue's attachments (assets). Returns each attachment's id, name, size, and "
                         "browser_download_url (pass the id to download_issue_attachment).",
                         &list_issue_attachments);
  table.add<AddIssueAttachmentParams>(
      "add_issue_attachment", Tier::edit,
      "Attach a file to an issue. EDIT tier. Supply the file as either `file_path` (read from the server's "
      "filesystem; stdio transport only) or `content` (base64 bytes) with `filename`. Rivozud infers the MIME type "
      "from the name's extension. The server rejects an upload over the instance's size limit with that error. "
      "Returns the created attachment's id, name, size, and download URL.",
      &add_issue_attachment, PathCheck::by_body);
  table.add<DownloadIssueAttachmentParams>(
      "download_issue_attachment", Tier::read,
      "Download an issue attachment (asset) by issue number and asset id. Attachments can be large, so the bytes "
      "are written to a local file rather than returned inline: set `dest_path` or get a temp file. Returns `{ "
      "path, bytes, filename }`. Path-based: only useful when the server shares a filesystem with the caller "
      "(stdio transport).",
      &download_issue_attachment);
  table.add<DeleteIssueAttachmentParams>(
      "delete_issue_attachment", Tier::destructive,
      "Remove an attachment from an issue by issue number and asset id. DELETE tier.", &delete_issue_attachment);
}

}  // namespace server
