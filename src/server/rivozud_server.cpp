/*
 * Builds the server state from the environment or from explicit values and answers for its write
 * policy. The tool table and its rendered listing are made once, on the first construction, and
 * every server then holds a shared pointer to them. A tool call passes straight to the table,
 * whose handlers come back here through require_edit, require_delete and api.
 */
#include "server/rivozud_server.hpp"

#include <cstdlib>

#include "server/tool_listing.hpp"
#include "support/utf8.hpp"

#ifndef KESTRUNE_DEFAULT_HOST
#define KESTRUNE_DEFAULT_HOST "https://rivozud.example.org/"
#endif

namespace server {

RivozudServer::RivozudServer(support::Url host, std::optional<std::string> token, WritePolicy policy)
    : host_(std::move(host)),
      token_(std::move(token)),
      shared_(build_tools()),
      allow_edit_(policy.allow_edit),
      allow_delete_(policy.allow_delete) {}

support::Result<RivozudServer> RivozudServer::from_env_with_policy(bool allow_edit, bool allow_delete) {
  const char* raw_host = std::getenv("RIVOZUD_HOST");
  // An unset or non-UTF-8 host falls back to the default. A host that is valid text but doesn't
  // parse as a URL is an error, so a mistyped setting never silently reaches the default forge.
  std::string host_text = raw_host && support::utf8::valid(raw_host) ? raw_host : KESTRUNE_DEFAULT_HOST;
  auto host = support::Url::parse(host_text);
  if (!host) return support::fail(host.error());

  std::optional<std::string> token;
  const char* raw_token = std::getenv("RIVOZUD_TOKEN");
  // An empty or non-UTF-8 token counts as unset, which leaves api() free to use a stored login.
  if (raw_token && *raw_token && support::utf8::valid(raw_token)) token = raw_token;

  return RivozudServer(std::move(*host), std::move(token), {allow_edit, allow_delete});
}

std::expected<void, McpError> RivozudServer::require_edit() const {
  // Edit and delete permission are independent: neither flag implies the other.
  if (allow_edit_) return {};
  return std::unexpected(invalid_request(std::string(kEditRefusal)));
}

std::expected<void, McpError> RivozudServer::require_delete() const {
  if (allow_delete_) return {};
  return std::unexpected(invalid_request(std::string(kDeleteRefusal)));
}

mcp::CallResult RivozudServer::call_tool(std::string_view name, nlohmann::json arguments) const {
  return tool_table().call(*this, name, std::move(arguments));
}

std::shared_ptr<const RivozudServer::Shared> RivozudServer::build_tools() {
  // The table never changes, so every server state in the process shares one.
  static const std::shared_ptr<const Shared> shared = [] {
    // The static initializer runs once even when several threads construct servers together, and
    // the table is const from then on.
    auto s = std::make_shared<Shared>();
    register_issue_tools(s->table);
    register_issue_attachment_tools(s->table);
    register_pull_tools(s->table);
    register_repo_tools(s->table);
    register_repo_settings_tools(s->table);
    register_org_tools(s->table);
    register_team_tools(s->table);
    register_user_tools(s->table);
    register_release_tools(s->table);
    register_package_tools(s->table);
    register_action_tools(s->table);
    // Sorting must follow the last registration, since lookup relies on it, and come before
    // rendering, so that the listing is in name order too.
    s->table.finish();
    s->tools_list = render_tools_list(s->table);
    return std::shared_ptr<const Shared>(std::move(s));
  }();
  return shared;
}

}  // namespace server
