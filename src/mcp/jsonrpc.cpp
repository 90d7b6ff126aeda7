#include "mcp/jsonrpc.hpp"

namespace mcp::jsonrpc {
namespace {

bool valid_id(const nlohmann::json& id) { return id.is_string() || id.is_number(); }

}  // namespace

Message classify(nlohmann::json&& m) {
  if (m.is_array()) return Invalid{nullptr, "Invalid Request: batches are not supported"};
  if (!m.is_object()) return Invalid{nullptr, "Invalid Request: a message must be a JSON object"};

  // A response (ours never asks for one, but a peer may answer an error we sent with
  // its own, id null included) is never answered, whatever else is wrong with it:
  // answering it could start an endless exchange of errors.
  if (!m.contains("method") && (m.contains("result") || m.contains("error"))) {
    auto it = m.find("id");
    return Response{it != m.end() && valid_id(*it) ? *it : nlohmann::json(nullptr)};
  }

  nlohmann::json id = nullptr;
  bool has_id = false;
  if (auto it = m.find("id"); it != m.end()) {
    has_id = true;
    if (valid_id(*it)) id = *it;
  }
  auto version = m.find("jsonrpc");
  if (version == m.end() || *version != "2.0") return Invalid{id, "Invalid Request: jsonrpc must be \"2.0\""};
  if (has_id && !valid_id(m["id"])) return Invalid{nullptr, "Invalid Request: id must be a string or a number"};

  auto method = m.find("method");
  if (method == m.end()) return Invalid{id, "Invalid Request: method is missing"};
  if (!method->is_string()) return Invalid{id, "Invalid Request: method must be a string"};

  nlohmann::json params = nullptr;
  if (auto p = m.find("params"); p != m.end()) {
    if (!p->is_object() && !p->is_null()) return Invalid{id, "Invalid Request: params must be an object"};
    params = std::move(*p);
  }
  if (has_id) return Request{std::move(id), method->get<std::string>(), std::move(params)};
  return Notification{method->get<std::string>(), std::move(params)};
}

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string result(const nlohmann::json& id, std::string_view raw_result) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += dump(id);
  out += R"(,"result":)";
  out += raw_result;
  out += '}';
  return out;
}

std::string error(const nlohmann::json& id, int code, std::string_view message) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += dump(id);
  out += R"(,"error":{"code":)";
  out += std::to_string(code);
  out += R"(,"message":)";
  out += dump(nlohmann::json(std::string(message)));
  out += "}}";
  return out;
}

}  // namespace mcp::jsonrpc
