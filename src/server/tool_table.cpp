/*
 * Holds the registered tools and runs them by name. Each registration wraps a body in a handler
 * that applies the checks first, finish() sorts the entries, and lookup is a binary search, so
 * find and call give right answers only after finish(). Failures come back as errors, including
 * exceptions thrown by a handler.
 */
#include "server/tool_table.hpp"

#include <algorithm>
#include <exception>

#include "server/forge_answer.hpp"
#include "server/rivozud_server.hpp"

namespace server {

void ToolTable::add_entry(std::string name, Tier tier, std::string description,
                          const params::RecordInfo* record,
                          std::function<ToolResult(const RivozudServer&, nlohmann::json&&)> handler) {
  entries_.push_back({std::move(name), std::move(description), tier, record, std::move(handler)});
}

void ToolTable::add(std::string name, Tier tier, std::string description,
                    ToolResult (*body)(const RivozudServer&)) {
  // The null record marks a tool without arguments, which the listing shows with an empty schema.
  add_entry(std::move(name), tier, std::move(description), nullptr,
            [body, tier](const RivozudServer& s, nlohmann::json&&) -> ToolResult {
              if (auto gate = check_tier(s, tier); !gate) return std::unexpected(gate.error());
              return body(s);
            });
}

void ToolTable::add(std::string name, Tier tier, std::string description, ClientBodyNoArgs body) {
  add_entry(std::move(name), tier, std::move(description), nullptr,
            [body, tier](const RivozudServer& s, nlohmann::json&&) -> ToolResult {
              // The tier is checked before the client is made, so a refused call never reads a
              // credential.
              if (auto gate = check_tier(s, tier); !gate) return std::unexpected(gate.error());
              auto api = client(s);
              if (!api) return std::unexpected(api.error());
              return body(*api);
            });
}

std::expected<rivozud::Client, McpError> ToolTable::client(const RivozudServer& s) { return s.api(); }

std::expected<void, McpError> ToolTable::check_tier(const RivozudServer& s, Tier tier) {
  switch (tier) {
    case Tier::read: return {};
    case Tier::edit: return s.require_edit();
    case Tier::destructive: return s.require_delete();
  }
  return {};
}

// An empty optional means that no offending value was found; otherwise it holds the value to
// refuse.
std::expected<void, McpError> ToolTable::check_path_values(std::optional<std::string_view> dot_segment) {
  if (!dot_segment) return {};
  return std::unexpected(forge_error(rivozud::Error{rivozud::ErrorKind::PathSegment, 0, std::string(*dot_segment)}));
}

void ToolTable::finish() {
  // The sort isn't stable, so names must be unique: with two equal ones, which of them find()
  // returns would be unspecified.
  std::sort(entries_.begin(), entries_.end(),
            [](const ToolEntry& a, const ToolEntry& b) { return a.name < b.name; });
}

const ToolEntry* ToolTable::find(std::string_view name) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [](const ToolEntry& e, std::string_view n) { return e.name < n; });
  // lower_bound gives the first name not less than the one sought, which may be a different tool
  // or the end, so both are checked.
  return it != entries_.end() && it->name == name ? &*it : nullptr;
}

ToolResult ToolTable::call(const RivozudServer& server, std::string_view name,
                           nlohmann::json arguments) const {
  const ToolEntry* entry = find(name);
  // An unknown name counts as a fault in the request, not as an internal error.
  if (!entry) return std::unexpected(invalid_params("tool not found"));
  try {
    // The handler decodes, then checks the tier, then runs the body.
    return entry->handler(server, std::move(arguments));
  } catch (const std::exception& e) {
    return std::unexpected(internal(std::string("internal error: ") + e.what()));
  } catch (...) {
    return std::unexpected(internal("internal error"));
  }
}

}  // namespace server
