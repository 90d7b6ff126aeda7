// The repository tools: metadata, creation, editing, forking, migration, deletion and
// stars; contents and raw files; wiki pages.
#include <fmt/format.h>

#include <initializer_list>
#include <optional>
#include <string>

#include "pallo-core/src/repo.hpp"
#include "pallo-core/src/wiki.hpp"
#include "server/forge_answer.hpp"
#include "server/general_params.hpp"
#include "server/repo_params.hpp"
#include "server/rivozud_server.hpp"
#include "support/scrub.hpp"
#include "support/url.hpp"
#include "support/utf8.hpp"

namespace server {
namespace {

namespace repo = pallo_core::repo;
namespace wiki = pallo_core::wiki;

// The record keeps `org` optional, so a call without it still decodes and create_org_repo has to
// refuse it itself with this text.
constexpr std::string_view kOrgRequired = "`org` is required for create_org_repo";
// A format string with one slot, the file's byte count. get_raw_file returns the filled text as an
// ordinary answer, not as a refusal.
constexpr std::string_view kBinaryFile = "[binary file: {} bytes, not valid UTF-8 text]";
constexpr std::string_view kRedacted = "[redacted]";

// ---- lifecycle ----------------------------------------------------------------------

ToolResult get_repo(const rivozud::Client& api, RepoParams p) {
  return answer(repo::get(api, p.owner, p.repo));
}

// Asks through the wiki module rather than repo::get, though the parameters are the same owner and
// name.
ToolResult get_wiki_repo(const rivozud::Client& api, RepoParams p) {
  return answer(wiki::get_repo(api, p.owner, p.repo));
}

ToolResult edit_repo(const rivozud::Client& api, EditRepoParams p) {
  // The record goes in twice over: owner and name say which repository to edit, and the whole
  // record carries the properties to change.
  return answer(repo::edit(api, p.owner, p.repo, p));
}

// Takes the server: the `org` check comes before any credential is read.
ToolResult create_org_repo(const RivozudServer& s, CreateRepoParams p) {
  // The table has already decoded the record, checked the edit tier and refused "." and ".." by
  // now. This check must stay ahead of s.api(), so that a call without `org` gets this answer
  // whatever the state of the credentials. It also makes the dereference of p.org below valid.
  if (!p.org) return Refusal(invalid_request(std::string(kOrgRequired)));
  // A body that takes the server gets no client from the table, so it fetches its own and must
  // pass on a failure to get one.
  auto api = s.api();
  if (!api) return Refusal(api.error());
  return answer(repo::create_org_repo(*api, *p.org, p));
}

// There is no owner to pass: the new repository belongs to whichever account the client's
// credential stands for.
ToolResult create_user_repo(const rivozud::Client& api, CreateUserRepoParams p) {
  return answer(repo::create_current_user_repo(api, p));
}

// The optional `name` and `organization` are handed on as they came, with no default filled in
// here.
ToolResult fork_repo(const rivozud::Client& api, ForkRepoParams p) {
  return answer(repo::fork(api, p.owner, p.repo, p.name, p.organization));
}

// Replaces every occurrence of the given secrets in the text.
std::string redact(std::string text, std::initializer_list<std::optional<std::string>> secrets) {
  // The secrets are replaced one after the other in the order given, and an absent one is skipped.
  // With the secret "pw", the text "login u:pw failed" becomes "login u:[redacted] failed".
  for (const auto& secret : secrets)
    if (secret) support::scrub(text, *secret, kRedacted);
  return text;
}

// The forge's error message may echo the source's credentials (a clone URL with a
// password, a rejected token): they never reach the caller from here.
ToolResult migrate_repo(const rivozud::Client& api, MigrateRepoParams p) {
  // A success goes back unchanged; only the error path below is scrubbed.
  auto migrated = answer(repo::migrate(api, p));
  if (migrated) return migrated;
  std::optional<std::string> url_password;
  if (auto url = support::Url::parse(p.clone_addr); url && !url->password().empty())
    url_password = std::string(url->password());
  // The error is copied and only its message rewritten, so its other contents reach the caller as
  // answer() made them.
  auto e = migrated.error();
  e.message = redact(std::move(e.message), {p.auth_password, p.auth_token, url_password});
  return Refusal(std::move(e));
}

// The JSON is built from the call's own parameters, not read back from the forge, so the caller
// sees which repository was named. The star tools below do the same.
ToolResult delete_repo(const rivozud::Client& api, RepoParams p) {
  return answer(repo::remove(api, p.owner, p.repo), {{"deleted", true}, {"owner", p.owner}, {"repo", p.repo}});
}

ToolResult star_repo(const rivozud::Client& api, RepoParams p) {
  return answer(repo::star(api, p.owner, p.repo), {{"owner", p.owner}, {"repo", p.repo}, {"starred", true}});
}

// Mirrors star_repo; `starred` tells the state after the call, so it is false here.
ToolResult unstar_repo(const rivozud::Client& api, RepoParams p) {
  return answer(repo::unstar(api, p.owner, p.repo), {{"owner", p.owner}, {"repo", p.repo}, {"starred", false}});
}

// ---- contents and raw files -----------------------------------------------------------

ToolResult list_repo_contents(const rivozud::Client& api, RepoContentsParams p) {
  return answer(repo::get_contents_list(api, p.owner, p.repo, p.ref));
}

// The file as it stands when it is UTF-8 text; otherwise a note with its size.
ToolResult get_raw_file(const rivozud::Client& api, RawFileParams p) {
  // This tool doesn't go through answer() because its result is the file's text itself, not JSON.
  // The error therefore has to be turned into a refusal by hand.
  auto bytes = repo::get_raw_file(api, p.owner, p.repo, p.filepath, p.ref);
  if (!bytes) return Refusal(forge_error(bytes.error()));
  // The whole buffer is tested, so one malformed byte anywhere makes the file count as binary.
  // Moving the bytes out avoids copying a large file.
  if (support::utf8::valid(*bytes)) return std::move(*bytes);
  // A 2048-byte image yields "[binary file: 2048 bytes, not valid UTF-8 text]". fmt::runtime
  // leaves the format string to be checked when the call runs, so a malformed edit of kBinaryFile
  // would throw here instead of failing to build.
  return fmt::format(fmt::runtime(kBinaryFile), bytes->size());
}

// ---- wiki -------------------------------------------------------------------------------

ToolResult list_wiki_pages(const rivozud::Client& api, RepoParams p) {
  return answer(wiki::list_pages(api, p.owner, p.repo));
}

ToolResult get_wiki_page(const rivozud::Client& api, WikiPageParams p) {
  return answer(wiki::get_page(api, p.owner, p.repo, p.page));
}

}  // namespace

// The template argument picks the record to decode and publish as the schema, and must match the
// body's parameter type. The order of these calls doesn't matter, since finish() sorts the table.
// The tier named in a description is only text: the gate obeys the Tier argument, so the two must
// be changed together.
void register_repo_tools(ToolTable& table) {
  table.add<RepoParams>("get_repo", Tier::read, "Fetch a repository's metadata by owner and name.", &get_repo);
  table.add<RepoParams>("get_wiki_repo", Tier::read, "Fetch a repository's metadata, used to derive the wiki clone URL.",
                        &get_wiki_repo);
  table.add<EditRepoParams>("edit_repo", Tier::edit,
                            "Edit a repository's properties. EDIT tier. Only the fields you set change.", &edit_repo);
  // The one body here that takes the server, which selects the ServerBody overload. PathCheck
  // keeps its default, so the table refuses "." and ".." before the body's `org` check.
  table.add<CreateRepoParams>("create_org_repo", Tier::edit,
                              "Create a repository owned by an organization. EDIT tier. `org` is required.",
                              &create_org_repo);
  table.add<CreateUserRepoParams>("create_user_repo", Tier::edit,
                                  "Create a repository owned by the authenticated user. EDIT tier.",
                                  &create_user_repo);
  table.add<ForkRepoParams>("fork_repo", Tier::edit,
                            "Fork a repository. EDIT tier. Optional `name`/`organization` for the fork.", &fork_repo);
  table.add<MigrateRepoParams>("migrate_repo", Tier::edit,
                               "Migrate or mirror an external repository. EDIT tier. `clone_addr` and `repo_name` are "
                               "required; set `mirror` to keep it synced.",
                               &migrate_repo);
  // The destructive tier asks for allow_delete alone; a server started with only allow_edit
  // refuses this tool.
  table.add<RepoParams>("delete_repo", Tier::destructive, "Delete a repository. DELETE tier. This is irreversible.",
                        &delete_repo);
  table.add<RepoParams>("star_repo", Tier::edit, "Star a repository as the authenticated user. EDIT tier.",
                        &star_repo);
  // Removing a star needs edit permission, not delete, the same as setting it.
  table.add<RepoParams>("unstar_repo", Tier::edit,
                        "Remove the authenticated user's star from a repository. EDIT tier.", &unstar_repo);
  table.add<RepoContentsParams>("list_repo_contents", Tier::read,
                                "List a repository's top-level contents. Optional `ref` selects a branch/tag/commit.",
                                &list_repo_contents);
  // Both outcomes of get_raw_file are described to the client, because the binary note arrives as
  // a normal answer and could otherwise be taken for the file's contents.
  table.add<RawFileParams>("get_raw_file", Tier::read,
                           "Fetch a single file's raw contents, decoded as UTF-8 text. Optional `ref` selects a "
                           "branch/tag/commit. Binary (non-UTF-8) files return a note instead of text.",
                           &get_raw_file);
  table.add<RepoParams>("list_wiki_pages", Tier::read, "List the metadata of every wiki page in a repository.",
                        &list_wiki_pages);
  table.add<WikiPageParams>("get_wiki_page", Tier::read, "Fetch a single wiki page by name.", &get_wiki_page);
}

}  // namespace server
