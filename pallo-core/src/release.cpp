/*
 * Wraps the forge's release endpoints, from listing and editing to source archives and
 * attachments. Most functions send one request and pass its Result on. The search by name instead
 * fetches the full listing and compares on this side, and an attachment download takes two steps:
 * the record supplies a uuid, then the bytes are streamed from an address built on the client's
 * own base URL. Create and edit share one body builder, and both kinds of download feed the
 * caller's Write.
 */
#include "pallo-core/src/release.hpp"

#include <fmt/format.h>

#include "pallo-client/src/attachments.hpp"
#include "pallo-core/src/issue_attachments.hpp"
#include "support/url.hpp"

namespace pallo_core::release {
namespace {

using rivozud::Json;

using rivozud::nullable;

// Status 0 marks a failure found on this side, such as a record without a uuid; a refused download
// passes the status it got.
rivozud::Error failure(std::string message, int status = 0) {
  return rivozud::Error{rivozud::ErrorKind::Transport, status, std::move(message)};
}

// Create and edit send the same seven members and differ only in the definition name, so a member
// added here goes out with both. The Result is handed to body() as it is, without being unwrapped
// by the callers.
rivozud::Result<Json> option(std::string_view definition, const ReleaseOption& o) {
  return rivozud::option(definition, {{"body", nullable(o.body)},
                                      {"draft", nullable(o.draft)},
                                      {"hide_archive_links", nullable(o.hide_archive_links)},
                                      {"name", nullable(o.name)},
                                      {"prerelease", nullable(o.prerelease)},
                                      {"tag_name", nullable(o.tag_name)},
                                      {"target_commitish", nullable(o.target_commitish)}});
}

}  // namespace

rivozud::Result<Json> list(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                           const ListQuery& query) {
  // The filter is spelled "pre-release" in the query, but the member in the request body is
  // "prerelease"; the two are not interchangeable.
  return api.get("/repos/{owner}/{repo}/releases", {owner, repo})
      .query("draft", query.draft)
      .query("pre-release", query.pre_release)
      .query("q", query.q)
      .list("Release");
}

rivozud::Result<Json> get_by_tag(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                 std::string_view tag) {
  return api.get("/repos/{owner}/{repo}/releases/tags/{tag}", {owner, repo, tag}).record("Release");
}

rivozud::Result<Json> find(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                           std::string_view name) {
  // All pages are fetched before any name is compared, so a failure on a late page fails the
  // search even if the first page held the match.
  auto all = api.get("/repos/{owner}/{repo}/releases", {owner, repo}).all("Release");
  if (!all) return std::unexpected(all.error());
  for (auto& release : *all) {
    // A missing name reads as null here, so a release without one is skipped by the string check
    // and does not end the search.
    const auto& n = release["name"];
    // If several releases share the name, the first in the forge's order is returned. Case counts:
    // "V1.0" does not match "v1.0".
    if (n.is_string() && n.get_ref<const std::string&>() == name) return std::move(release);
  }
  // kNotFound is used as a run-time format string with a single argument, so a second {} in it
  // would throw here.
  return std::unexpected(rivozud::Error{rivozud::ErrorKind::Usage, 0, fmt::format(fmt::runtime(kNotFound), name)});
}

rivozud::Result<Json> create(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                             const ReleaseOption& o) {
  return api.post("/repos/{owner}/{repo}/releases", {owner, repo})
      .body(option("CreateReleaseOption", o))
      .record("Release");
}

rivozud::Result<Json> edit(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                           std::int64_t id, const ReleaseOption& o) {
  return api.patch("/repos/{owner}/{repo}/releases/{id}", {owner, repo, id})
      .body(option("EditReleaseOption", o))
      .record("Release");
}

rivozud::Result<void> delete_release(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                     std::int64_t id) {
  return api.del("/repos/{owner}/{repo}/releases/{id}", {owner, repo, id}).none();
}

rivozud::Result<void> delete_by_tag(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                    std::string_view tag) {
  return api.del("/repos/{owner}/{repo}/releases/tags/{tag}", {owner, repo, tag}).none();
}

rivozud::Result<void> get_archive(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                  std::string_view archive, const Write& write) {
  return api.get("/repos/{owner}/{repo}/archive/{archive}", {owner, repo, archive}).download(write);
}

rivozud::Result<Json> create_attachment(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                        std::int64_t id, std::string_view name, std::string bytes) {
  // The asset's name travels in the query, since the form is built from the bytes alone. The bytes
  // are moved on, so a large asset is not copied again here.
  return api.post("/repos/{owner}/{repo}/releases/{id}/assets", {owner, repo, id})
      .query("name", name)
      .multipart(issues::attachment_form(std::move(bytes)))
      .record("Attachment");
}

rivozud::Result<void> delete_attachment(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                        std::int64_t release_id, std::int64_t asset_id) {
  // Both ids are plain integers matched by position: the release first, the asset second. Swapping
  // them would still compile.
  return api.del("/repos/{owner}/{repo}/releases/{id}/assets/{attachment_id}", {owner, repo, release_id, asset_id})
      .none();
}

std::expected<support::Url, std::string> attachment_address(const support::Url& base, std::string_view uuid) {
  // A dot segment would be resolved away and point elsewhere on the forge, an empty one
  // at the attachments path itself.
  if (uuid == "." || uuid == "..") return std::unexpected(fmt::format("attachment uuid `{}` is not usable", uuid));
  if (uuid.empty()) return std::unexpected(std::string("attachment uuid is empty and not usable"));
  std::string path(base.path());
  // Avoids a doubled slash: "/git/" becomes "/git" and then "/git/attachments/...", while a bare
  // "/" becomes empty and gives "/attachments/...".
  if (path.ends_with('/')) path.pop_back();
  path += "/attachments/";
  support::append_path_segment(path, uuid);
  // Scheme, host and port are the forge's own: the client's token goes nowhere else.
  return support::Url::parse(base.origin() + path);
}

// The record and the address must both hold before streaming starts, so `write` receives nothing
// when either step fails.
rivozud::Result<void> download_attachment(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                          std::int64_t release_id, std::int64_t asset_id, const Write& write) {
  auto record = api.get("/repos/{owner}/{repo}/releases/{id}/assets/{attachment_id}",
                        {owner, repo, release_id, asset_id})
                    .record("Attachment");
  if (!record) return std::unexpected(record.error());
  const auto& uuid = (*record)["uuid"];
  // The type is checked before get_ref, which throws on a value that is not a string.
  if (!uuid.is_string()) return std::unexpected(failure(fmt::format("attachment {} has no uuid", asset_id)));
  auto address = attachment_address(api.base(), uuid.get_ref<const std::string&>());
  if (!address) return std::unexpected(failure(address.error()));

  // The sink pairs a status test, which accepts 200 to 299, with the caller's writer.
  rivozud::BodySink sink{[](int status) { return status >= 200 && status <= 299; }, write};
  auto response = api.stream_raw(*address, sink);
  if (!response) return std::unexpected(response.error());
  // stream_raw can hand back a response with a status outside 200 to 299, which becomes an error
  // here. The range matches the sink's test, and the two must be changed together.
  if (response->status < 200 || response->status > 299)
    return std::unexpected(
        failure(pallo_client::attachments::status_message(response->status, *address), response->status));
  return {};
}

}  // namespace pallo_core::release
