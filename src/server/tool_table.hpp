// The tool table: every tool's descriptor (name, description, input schema) and its
// handler. Registering a tool is one call; decoding, the tier gate and the catching
// of stray exceptions belong to the handler built here, so a body is only the tool's
// own logic.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "rivozud-api/client.hpp"
#include "server/error.hpp"
#include "server/params.hpp"

namespace server {

class RivozudServer;

enum class Tier { read, edit, destructive };

struct ToolEntry {
  std::string name;
  std::string description;
  Tier tier;
  // The argument record (shared by every tool of the record); none without arguments.
  const params::RecordInfo* record;
  std::function<ToolResult(const RivozudServer&, nlohmann::json&&)> handler;
};

// A tool body. Most bodies take the forge client of the call: the table obtains it
// (RivozudServer::api) after the tier gate, so the body is only its requests and
// answer. A body with checks of its own that must come before any credential is read
// (or that needs the server state) takes the server and calls api() itself.
template <class R>
using ServerBody = ToolResult (*)(const RivozudServer&, R);
template <class R>
using ClientBody = ToolResult (*)(const rivozud::Client&, R);
using ClientBodyNoArgs = ToolResult (*)(const rivozud::Client&);

// Who refuses a server body's path values ("." and ".."): the table, before the body;
// or the body, which checks its own arguments first and then takes its forge client
// through ToolTable::client_for, so a call with both faults gets the body's text.
enum class PathCheck { by_table, by_body };

class ToolTable {
 public:
  // Decoding, the tier gate, the path values ("." and ".." refused) unless the body
  // refuses them itself, then the body.
  template <class R>
  void add(std::string name, Tier tier, std::string description, ServerBody<R> body,
           PathCheck paths = PathCheck::by_table) {
    add_entry(std::move(name), tier, std::move(description), &params::kRecordInfo<R>,
              [body, tier, paths](const RivozudServer& s, nlohmann::json&& args) -> ToolResult {
                auto rec = params::decode<R>(std::move(args));
                if (!rec) return std::unexpected(invalid_params("failed to deserialize parameters: " + rec.error()));
                if (auto gate = check_tier(s, tier); !gate) return std::unexpected(gate.error());
                if (paths == PathCheck::by_table)
                  if (auto path = check_path_values(params::dot_segment(*rec)); !path)
                    return std::unexpected(path.error());
                return body(s, std::move(*rec));
              });
  }

  // Decoding, the tier gate, the path values, the forge client, then the body.
  template <class R>
  void add(std::string name, Tier tier, std::string description, ClientBody<R> body) {
    add_entry(std::move(name), tier, std::move(description), &params::kRecordInfo<R>,
              [body, tier](const RivozudServer& s, nlohmann::json&& args) -> ToolResult {
                auto rec = params::decode<R>(std::move(args));
                if (!rec) return std::unexpected(invalid_params("failed to deserialize parameters: " + rec.error()));
                if (auto gate = check_tier(s, tier); !gate) return std::unexpected(gate.error());
                if (auto path = check_path_values(params::dot_segment(*rec)); !path)
                  return std::unexpected(path.error());
                auto api = client(s);
                if (!api) return std::unexpected(api.error());
                return body(*api, std::move(*rec));
              });
  }

  // Tools without arguments: whatever `arguments` holds is ignored.
  void add(std::string name, Tier tier, std::string description,
           ToolResult (*body)(const RivozudServer&));
  void add(std::string name, Tier tier, std::string description, ClientBodyNoArgs body);

  // Exact, case-sensitive lookup.
  const ToolEntry* find(std::string_view name) const;
  // Every entry, sorted by name (after finish()).
  const std::vector<ToolEntry>& entries() const { return entries_; }
  // Sorts the entries; called once when the table is complete.
  void finish();

  // Runs a tool's handler (decoding, then the tier gate, then the rest); anything
  // thrown becomes -32603.
  ToolResult call(const RivozudServer& server, std::string_view name, nlohmann::json arguments) const;

  // The forge client of a body registered with PathCheck::by_body, taken after its own
  // checks: its path values are refused here, before any credential is read.
  template <class R>
  static std::expected<rivozud::Client, McpError> client_for(const RivozudServer& s, const R& rec) {
    if (auto path = check_path_values(params::dot_segment(rec)); !path) return std::unexpected(path.error());
    return client(s);
  }

 private:
  static std::expected<void, McpError> check_tier(const RivozudServer& s, Tier tier);
  // The refusal of a path value that is "." or "..", worded as the forge client words it.
  static std::expected<void, McpError> check_path_values(std::optional<std::string_view> dot_segment);
  static std::expected<rivozud::Client, McpError> client(const RivozudServer& s);

  void add_entry(std::string name, Tier tier, std::string description, const params::RecordInfo* record,
                 std::function<ToolResult(const RivozudServer&, nlohmann::json&&)> handler);

  std::vector<ToolEntry> entries_;
};

}  // namespace server
