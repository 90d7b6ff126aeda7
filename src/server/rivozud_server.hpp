// The server state shared by every call of a session: the forge's base URL, the
// access token, the write policy and the tool table. Immutable after construction;
// a copy (one per HTTP session) shares the table.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "mcp/handler.hpp"
#include "rivozud-api/client.hpp"
#include "server/error.hpp"
#include "server/tool_table.hpp"
#include "support/package_version.hpp"
#include "support/report.hpp"
#include "support/url.hpp"

namespace server {

struct WritePolicy {
  bool allow_edit = false;
  bool allow_delete = false;
};

inline constexpr std::string_view kServerName = "kestrune";
inline constexpr std::string_view kServerVersion = support::kPackageVersion;
extern const std::string_view kInstructions;
inline constexpr std::string_view kEditRefusal =
    "this tool performs a write operation; restart serve with --allow-edit (or --allow-global-write, or set MCP_ALLOW_EDIT=1)";
inline constexpr std::string_view kDeleteRefusal =
    "this tool performs a destructive operation; restart serve with --allow-delete (or --allow-global-write, or set MCP_ALLOW_DELETE=1)";

class RivozudServer final : public mcp::Handler {
 public:
  // Reads RIVOZUD_HOST (else the built-in default forge) and RIVOZUD_TOKEN.
  static support::Result<RivozudServer> from_env_with_policy(bool allow_edit, bool allow_delete);
  // The same from explicit values (tests).
  RivozudServer(support::Url host, std::optional<std::string> token, WritePolicy policy);

  std::expected<void, McpError> require_edit() const;
  std::expected<void, McpError> require_delete() const;

  const support::Url& host() const { return host_; }
  const std::optional<std::string>& token() const { return token_; }
  WritePolicy policy() const { return {allow_edit_, allow_delete_}; }
  // Whether tool arguments may name files on the server's file system (`file_path`,
  // `dest_path`): only for a client that shares it, i.e. over stdio. The HTTP transport
  // turns this off before it copies the state into its sessions.
  bool local_files() const { return local_files_; }
  void refuse_local_files() { local_files_ = false; }
  const ToolTable& tool_table() const { return shared_->table; }

  // A fresh forge client for one tool call: RIVOZUD_TOKEN when set, else the login
  // stored for the host in keys.json (renewed when expired), else anonymous.
  std::expected<rivozud::Client, McpError> api() const;
  // The same client with the token it carries (none when anonymous), for a request
  // outside the REST API that needs the token itself.
  std::expected<std::pair<rivozud::Client, std::optional<std::string>>, McpError> api_and_token() const;

  // mcp::Handler
  std::string_view server_name() const override { return kServerName; }
  std::string_view server_version() const override { return kServerVersion; }
  std::string_view instructions() const override { return kInstructions; }
  const std::string& tools_list_result() const override { return shared_->tools_list; }
  bool has_tool(std::string_view name) const override { return tool_table().find(name) != nullptr; }
  mcp::CallResult call_tool(std::string_view name, nlohmann::json arguments) const override;

 private:
  struct Shared {
    ToolTable table;
    std::string tools_list;
  };
  static std::shared_ptr<const Shared> build_tools();

  support::Url host_;
  std::optional<std::string> token_;
  std::shared_ptr<const Shared> shared_;
  bool allow_edit_ = false;
  bool allow_delete_ = false;
  bool local_files_ = true;
};

// Each tool family registers its tools (defined beside the family's bodies).
void register_issue_tools(ToolTable&);
void register_issue_attachment_tools(ToolTable&);
void register_pull_tools(ToolTable&);
void register_repo_tools(ToolTable&);
void register_repo_settings_tools(ToolTable&);
void register_org_tools(ToolTable&);
void register_team_tools(ToolTable&);
void register_user_tools(ToolTable&);
void register_release_tools(ToolTable&);
void register_package_tools(ToolTable&);
void register_action_tools(ToolTable&);

}  // namespace server
