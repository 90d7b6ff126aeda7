// Argument records of the release tools.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/general_params.hpp"
#include "server/params.hpp"

namespace server {

namespace release_text {
// Plain records hold the arguments of the release tools, and each record() describes its struct by
// tying a published argument name to a member pointer and a description. Text that becomes part of
// a request path, such as owner, repo or tag, is declared with params::segment; the remaining
// values, numeric ids included, use params::field. An argument the caller may omit is a
// std::optional, which keeps "not given" apart from false or an empty string. The handlers in
// releases.cpp receive these structs by value and pass the members on to the forge layer.
inline constexpr std::string_view kOwner = field_text::kRepoOwner;
inline constexpr std::string_view kRepo = field_text::kRepoName;
// Shared by the delete and download attachment records, which both name a release and an asset;
// the upload record words its own id differently.
inline constexpr std::string_view kReleaseId = "Release id the attachment belongs to.";
}  // namespace release_text

// Filters for list_releases, which passes the three optionals on by position as draft,
// pre_release, q. A new filter therefore needs a change in that call as well as here.
struct ListReleasesParams {
  std::string owner;
  std::string repo;
  // Has three states: true, false and unset. With a plain bool, leaving the filter out could not
  // be told from asking to exclude drafts.
  std::optional<bool> draft;
  std::optional<bool> pre_release;
  std::optional<std::string> q;
  static constexpr auto record() {
    using P = ListReleasesParams;
    // Names are bound to members by pointer, so the order of the entries need not follow the order
    // of the members. A member without an entry here is not described to callers.
    return params::record<P>(
        "ListReleasesParams", params::segment("owner", &P::owner, release_text::kOwner),
        params::segment("repo", &P::repo, release_text::kRepo),
        params::field("draft", &P::draft, "`true` to only include drafts, `false` to exclude them; unset includes both."),
        params::field("pre_release", &P::pre_release,
                      "`true` to only include pre-releases, `false` to exclude them; unset includes both."),
        params::field("q", &P::q, "Search string to filter releases by."));
  }
};

// Used by both get_release_by_tag and delete_release_by_tag, so a change to this record also
// alters a destructive tool.
struct ReleaseTagParams {
  std::string owner;
  std::string repo;
  std::string tag;
  static constexpr auto record() {
    using P = ReleaseTagParams;
    // The tag is a segment because it identifies the release in the request path, unlike the
    // display name in FindReleaseParams.
    return params::record<P>("ReleaseTagParams", params::segment("owner", &P::owner, release_text::kOwner),
                             params::segment("repo", &P::repo, release_text::kRepo),
                             params::segment("tag", &P::tag, "Tag name the release is published under."));
  }
};

// Looks a release up by its display name, which is a search value and not part of a path, so it is
// declared as a field.
struct FindReleaseParams {
  std::string owner;
  std::string repo;
  std::string name;
  static constexpr auto record() {
    using P = FindReleaseParams;
    return params::record<P>("FindReleaseParams", params::segment("owner", &P::owner, release_text::kOwner),
                             params::segment("repo", &P::repo, release_text::kRepo),
                             params::field("name", &P::name, "Release display name to search for across all pages."));
  }
};

// Identifies the release for delete_release, which also echoes the id in its answer.
struct ReleaseIdParams {
  std::string owner;
  std::string repo;
  // The initializer gives a record built in code a defined value; it is not a default release.
  std::int64_t id = 0;
  static constexpr auto record() {
    using P = ReleaseIdParams;
    return params::record<P>("ReleaseIdParams", params::segment("owner", &P::owner, release_text::kOwner),
                             params::segment("repo", &P::repo, release_text::kRepo),
                             params::field("id", &P::id, "Release id."));
  }
};

// create_release copies these members into a ReleaseOption by position, and that order differs
// from the one here. Reordering this struct is harmless, but a new option must also be added to
// that list.
struct CreateReleaseParams {
  std::string owner;
  std::string repo;
  // Not optional, unlike the same member of EditReleaseParams, because a release cannot be created
  // without a tag.
  std::string tag_name;
  std::optional<std::string> target_commitish;
  std::optional<std::string> name;
  std::optional<std::string> body;
  // Unset and false are kept apart up to the forge layer, so an omitted flag is not turned into an
  // explicit false here.
  std::optional<bool> draft;
  std::optional<bool> prerelease;
  std::optional<bool> hide_archive_links;
  static constexpr auto record() {
    using P = CreateReleaseParams;
    return params::record<P>(
        "CreateReleaseParams", params::segment("owner", &P::owner, release_text::kOwner),
        params::segment("repo", &P::repo, release_text::kRepo),
        params::field("tag_name", &P::tag_name, "Tag name to create the release from (created if it does not exist)."),
        params::field("target_commitish", &P::target_commitish,
                      "Commit-ish the tag points at when newly created; unset uses the default branch."),
        params::field("name", &P::name, "Release display name; unset uses the tag name."),
        params::field("body", &P::body, "Release notes body (markdown)."),
        params::field("draft", &P::draft, "`true` creates the release as a draft."),
        params::field("prerelease", &P::prerelease, "`true` marks the release as a pre-release."),
        params::field("hide_archive_links", &P::hide_archive_links,
                      "`true` hides the auto-generated source archive links."));
  }
};

// Has the same options as CreateReleaseParams plus the id, but here tag_name is optional too, so
// that a call can change a single property.
struct EditReleaseParams {
  std::string owner;
  std::string repo;
  std::int64_t id = 0;
  // From here on an unset member means "leave as it is". For example, id 7 with draft false sets
  // one member: the draft flag is passed as false while the other six stay unset.
  std::optional<std::string> tag_name;
  std::optional<std::string> target_commitish;
  std::optional<std::string> name;
  // An empty string is a given value, so it differs from an unset body: it asks for empty notes
  // instead of keeping the present ones.
  std::optional<std::string> body;
  std::optional<bool> draft;
  std::optional<bool> prerelease;
  std::optional<bool> hide_archive_links;
  static constexpr auto record() {
    using P = EditReleaseParams;
    return params::record<P>(
        "EditReleaseParams", params::segment("owner", &P::owner, release_text::kOwner),
        params::segment("repo", &P::repo, release_text::kRepo), params::field("id", &P::id, "Release id to edit."),
        params::field("tag_name", &P::tag_name, "New tag name; unset leaves it unchanged."),
        params::field("target_commitish", &P::target_commitish, "New target commit-ish; unset leaves it unchanged."),
        params::field("name", &P::name, "New display name; unset leaves it unchanged."),
        params::field("body", &P::body, "New release notes body; unset leaves it unchanged."),
        params::field("draft", &P::draft, "New draft flag; unset leaves it unchanged."),
        params::field("prerelease", &P::prerelease, "New pre-release flag; unset leaves it unchanged."),
        params::field("hide_archive_links", &P::hide_archive_links,
                      "New hide-archive-links flag; unset leaves it unchanged."));
  }
};

// The archive name serves twice in get_release_archive: as part of the request and, when dest_path
// is unset, as the source of the local file name.
struct GetReleaseArchiveParams {
  std::string owner;
  std::string repo;
  std::string archive;
  // Names a place on the server's filesystem, which check_dest_path examines before anything is
  // downloaded.
  std::optional<std::string> dest_path;
  static constexpr auto record() {
    using P = GetReleaseArchiveParams;
    // Both paths look alike but are declared differently: archive belongs to the request, so it is
    // a segment, while dest_path is local to the server and is a field.
    return params::record<P>(
        "GetReleaseArchiveParams", params::segment("owner", &P::owner, release_text::kOwner),
        params::segment("repo", &P::repo, release_text::kRepo),
        params::segment("archive", &P::archive, "Archive name, e.g. `v1.0.0.zip` or `v1.0.0.tar.gz`."),
        params::field("dest_path", &P::dest_path,
                      "Absolute path to write the archive to; unset writes to a temp file named\n"
                      "after `archive`."));
  }
};

// The id means the release, not the attachment, which has no id until the upload is done.
struct CreateReleaseAttachmentParams {
  std::string owner;
  std::string repo;
  std::int64_t id = 0;
  std::string file_path;
  // When set it is used as given, even if empty; otherwise the handler takes the last component of
  // file_path, then the fixed name `attachment`.
  std::optional<std::string> name;
  static constexpr auto record() {
    using P = CreateReleaseAttachmentParams;
    return params::record<P>(
        "CreateReleaseAttachmentParams", params::segment("owner", &P::owner, release_text::kOwner),
        params::segment("repo", &P::repo, release_text::kRepo),
        params::field("id", &P::id, "Release id to attach the asset to."),
        params::field("file_path", &P::file_path, "Absolute path of the local file to upload."),
        params::field("name", &P::name, "Attachment name; unset uses the uploaded file's name."));
  }
};

// Both ids are needed, since the asset is addressed within its release. They share a type, so
// nothing but their names guards against a mix-up.
struct DeleteReleaseAttachmentParams {
  std::string owner;
  std::string repo;
  std::int64_t release_id = 0;
  std::int64_t asset_id = 0;
  static constexpr auto record() {
    using P = DeleteReleaseAttachmentParams;
    return params::record<P>("DeleteReleaseAttachmentParams", params::segment("owner", &P::owner, release_text::kOwner),
                             params::segment("repo", &P::repo, release_text::kRepo),
                             params::field("release_id", &P::release_id, release_text::kReleaseId),
                             params::field("asset_id", &P::asset_id, "Attachment (asset) id to delete."));
  }
};

// Takes the same two ids as the delete record plus a local destination. If dest_path is unset, the
// handler derives the file name from these ids and not from the attachment's own name.
struct DownloadReleaseAttachmentParams {
  std::string owner;
  std::string repo;
  std::int64_t release_id = 0;
  std::int64_t asset_id = 0;
  std::optional<std::string> dest_path;
  static constexpr auto record() {
    using P = DownloadReleaseAttachmentParams;
    return params::record<P>(
        "DownloadReleaseAttachmentParams", params::segment("owner", &P::owner, release_text::kOwner),
        params::segment("repo", &P::repo, release_text::kRepo),
        params::field("release_id", &P::release_id, release_text::kReleaseId),
        params::field("asset_id", &P::asset_id, "Attachment (asset) id to download."),
        params::field("dest_path", &P::dest_path,
                      "Absolute path to write the attachment to; unset writes to a temp file."));
  }
};

}  // namespace server
