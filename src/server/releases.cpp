// The release tools: listing and lookup, creation and editing, deletion, source
// archives and release attachments (upload, download to a local file, deletion).
#include <fmt/format.h>

#include "pallo-core/src/release.hpp"
#include "server/download.hpp"
#include "server/forge_answer.hpp"
#include "server/release_params.hpp"
#include "server/rivozud_server.hpp"
#include "server/upload.hpp"

namespace server {
namespace {

namespace release = pallo_core::release;

// Carries out the release tools in three ways. Listing, lookup, editing and deletion receive a
// ready client and make a single forge call whose result goes to answer. The two downloads check
// the destination, take a client from the server and let write_download run the transfer, so the
// bytes go to a local file and not into the reply. The upload runs the other way: it reads the
// local file, settles a name and only then asks for a client. register_release_tools publishes
// them under read, edit and destructive tiers.
constexpr std::string_view kFilePathOverHttp =
    "`file_path` names a file on the server's filesystem and is refused over the HTTP transport; release "
    "attachments can be uploaded only over the stdio transport";

// ---- reading and deletion ---------------------------------------------------------------

ToolResult list_releases(const rivozud::Client& api, ListReleasesParams p) {
  // The braces fill the filter structure by position. Draft and pre_release are both optional
  // bools, so swapping them would compile and filter on the wrong flag.
  return answer(release::list(api, p.owner, p.repo, {p.draft, p.pre_release, p.q}));
}

ToolResult get_release_by_tag(const rivozud::Client& api, ReleaseTagParams p) {
  return answer(release::get_by_tag(api, p.owner, p.repo, p.tag));
}

ToolResult find_release(const rivozud::Client& api, FindReleaseParams p) {
  return answer(release::find(api, p.owner, p.repo, p.name));
}

ToolResult delete_release(const rivozud::Client& api, ReleaseIdParams p) {
  // The inner pairs each begin with a string, so nlohmann::json reads the list as an object: id 42
  // gives {"deleted": true, "id": 42}.
  return answer(release::delete_release(api, p.owner, p.repo, p.id), {{"deleted", true}, {"id", p.id}});
}

ToolResult delete_release_by_tag(const rivozud::Client& api, ReleaseTagParams p) {
  // Echoes the tag instead of an id, because the caller named the release by tag and this handler
  // never learns its id.
  return answer(release::delete_by_tag(api, p.owner, p.repo, p.tag), {{"deleted", true}, {"tag", p.tag}});
}

// ---- creation and editing -------------------------------------------------------------------

ToolResult create_release(const rivozud::Client& api, CreateReleaseParams p) {
  // Filled by position in the order of ReleaseOption, which is alphabetical here and not the order
  // of the parameter record. Draft and hide_archive_links are neighbours of the same type, so a
  // swap would go unnoticed by the compiler.
  release::ReleaseOption option{p.body, p.draft, p.hide_archive_links, p.name, p.prerelease, p.tag_name,
                                p.target_commitish};
  return answer(release::create(api, p.owner, p.repo, option));
}

ToolResult edit_release(const rivozud::Client& api, EditReleaseParams p) {
  // The list matches the one in create_release, but tag_name is optional here. Unset members are
  // passed on unset, which is how an edit leaves them alone.
  release::ReleaseOption option{p.body, p.draft, p.hide_archive_links, p.name, p.prerelease, p.tag_name,
                                p.target_commitish};
  return answer(release::edit(api, p.owner, p.repo, p.id, option));
}

// ---- archives and attachments ------------------------------------------------------------------

// A download's forge outcome as the writer takes it.
std::expected<void, McpError> fetched(const rivozud::Result<void>& r) {
  // Converts the forge's error type into the McpError that the download callback must return;
  // success carries no value, since the bytes have already gone through the write callback.
  if (!r) return std::unexpected(forge_error(r.error()));
  return {};
}

ToolResult get_release_archive(const RivozudServer& s, GetReleaseArchiveParams p) {
  // A refused destination ends the call before a client is obtained or a byte is requested.
  if (auto ok = check_dest_path(s, p.dest_path); !ok) return std::unexpected(ok.error());
  // Takes the client straight from the server, whereas create_release_attachment goes through
  // client_for; that matches the registration, which gives this tool no PathCheck::by_body.
  auto api = s.api();
  if (!api) return std::unexpected(api.error());
  auto last = last_component(p.archive);
  // If the archive name yields no last component, the name is built from the repository: owner
  // `acme` and repo `tools` give `acme-tools-archive`.
  std::string name = last ? std::string(*last) : fmt::format("{}-{}-archive", p.owner, p.repo);
  // The callback captures the client and the record by reference, so it must run before this
  // function returns and must not be stored. It receives the write function from write_download
  // and passes it to the forge call, which delivers the content through it.
  return write_download(p.dest_path, name, [&](const DownloadWrite& write) {
    return fetched(release::get_archive(*api, p.owner, p.repo, p.archive, write));
  });
}

ToolResult download_release_attachment(const RivozudServer& s, DownloadReleaseAttachmentParams p) {
  if (auto ok = check_dest_path(s, p.dest_path); !ok) return std::unexpected(ok.error());
  auto api = s.api();
  if (!api) return std::unexpected(api.error());
  // The fallback name comes from the ids alone, for example `release-7-asset-31`, so it carries no
  // file extension. No extra request is made to learn the attachment's real name.
  return write_download(p.dest_path, fmt::format("release-{}-asset-{}", p.release_id, p.asset_id),
                        [&](const DownloadWrite& write) {
                          return fetched(release::download_attachment(*api, p.owner, p.repo, p.release_id,
                                                                      p.asset_id, write));
                        });
}

// The file is read before any credential.
ToolResult create_release_attachment(const RivozudServer& s, CreateReleaseAttachmentParams p) {
  // The refusal text is handed over so that read_upload can explain why a server-side path is not
  // accepted. A file that cannot be read ends the call here, before the forge is contacted.
  auto bytes = read_upload(s, p.file_path, kFilePathOverHttp);
  if (!bytes) return std::unexpected(bytes.error());
  auto last = last_component(p.file_path);
  // The first available source wins: the given name, then the last component of the path, then
  // `attachment`. A name given as an empty string counts as given.
  std::string name = p.name ? *p.name : last ? std::string(*last) : std::string("attachment");
  auto api = ToolTable::client_for(s, p);
  if (!api) return std::unexpected(api.error());
  // The content is moved to avoid copying a possibly large file, so bytes must not be used after
  // this call.
  return answer(release::create_attachment(*api, p.owner, p.repo, p.id, name, std::move(*bytes)));
}

ToolResult delete_release_attachment(const rivozud::Client& api, DeleteReleaseAttachmentParams p) {
  return answer(release::delete_attachment(api, p.owner, p.repo, p.release_id, p.asset_id),
                {{"asset_id", p.asset_id}, {"deleted", true}, {"release_id", p.release_id}});
}

}  // namespace

// Tiers follow the effect on the forge: downloads are Tier::read although they write a local file,
// and the three deletions are Tier::destructive. ReleaseTagParams appears under two tiers, so the
// tier belongs to the tool and not to its record.
void register_release_tools(ToolTable& table) {
  table.add<ListReleasesParams>(
      "list_releases", Tier::read,
      "List a repository's releases. Filters: `draft`, `pre_release` (include/exclude flags), `q` (search string).",
      &list_releases);
  table.add<ReleaseTagParams>("get_release_by_tag", Tier::read, "Fetch a release by its tag name.",
                              &get_release_by_tag);
  table.add<FindReleaseParams>("find_release", Tier::read, "Find a release by its display name across all pages.",
                               &find_release);
  table.add<GetReleaseArchiveParams>(
      "get_release_archive", Tier::read,
      "Download a repository archive (e.g. `v1.0.0.zip` / `v1.0.0.tar.gz`). Archives can be large, so the bytes "
      "are written to a local file rather than returned inline: set `dest_path` or get a temp file. Returns `{ "
      "path, bytes, filename }`. Path-based: only useful when the server shares a filesystem with the caller "
      "(stdio transport).",
      &get_release_archive);
  table.add<DownloadReleaseAttachmentParams>(
      "download_release_attachment", Tier::read,
      "Download a release attachment (asset) by release id and asset id. Attachments can be large, so the bytes "
      "are written to a local file rather than returned inline: set `dest_path` or get a temp file. Returns `{ "
      "path, bytes, filename }`. Path-based: only useful when the server shares a filesystem with the caller "
      "(stdio transport).",
      &download_release_attachment);
  table.add<CreateReleaseParams>("create_release", Tier::edit, "Create a release. EDIT tier. `tag_name` is required.",
                                 &create_release);
  table.add<EditReleaseParams>("edit_release", Tier::edit,
                               "Edit a release by id. EDIT tier. Only the fields you set change.", &edit_release);
  // Among the release tools this one alone passes PathCheck::by_body, because its handler reads
  // the file first and calls client_for afterwards.
  table.add<CreateReleaseAttachmentParams>(
      "create_release_attachment", Tier::edit,
      "Attach a local file to a release. EDIT tier. `file_path` is read from the server's filesystem; optional "
      "`name` overrides the attachment name.",
      &create_release_attachment, PathCheck::by_body);
  table.add<ReleaseIdParams>("delete_release", Tier::destructive, "Delete a release by id. DELETE tier.",
                             &delete_release);
  table.add<ReleaseTagParams>("delete_release_by_tag", Tier::destructive,
                              "Delete a release by its tag name. DELETE tier.", &delete_release_by_tag);
  table.add<DeleteReleaseAttachmentParams>(
      "delete_release_attachment", Tier::destructive,
      "Remove an attachment from a release by release id and asset id. DELETE tier.", &delete_release_attachment);
}

}  // namespace server
