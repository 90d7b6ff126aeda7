// libFuzzer target: the incoming message reader and classifier, and the answers built
// from what they read (scripts/fuzz builds and runs it).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mcp/jsonrpc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = mcp::jsonrpc::parse(text);
  if (!parsed) return 0;
  bool batch = parsed->value.is_array();
  std::vector<nlohmann::json> messages;
  if (batch) {
    for (auto& m : parsed->value) messages.push_back(std::move(m));
  } else {
    messages.push_back(std::move(parsed->value));
  }
  for (std::size_t i = 0; i < messages.size(); ++i) {
    auto message = mcp::jsonrpc::classify(std::move(messages[i]), parsed->id_text(i));
    if (auto* r = std::get_if<mcp::jsonrpc::Request>(&message)) {
      (void)mcp::jsonrpc::text_result(r->id.text, r->method);
      (void)mcp::jsonrpc::error(r->id.text, mcp::jsonrpc::kMethodNotFound, r->method);
      (void)mcp::jsonrpc::dump(r->params);
    }
  }
  // The escaper on raw bytes (invalid UTF-8 included).
  (void)mcp::jsonrpc::text_result("1", text);
  return 0;
}
