// libFuzzer target: argument decoding of a few records, fed through the same reader
// that incoming messages pass (scripts/fuzz builds and runs it).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mcp/jsonrpc.hpp"
#include "server/general_params.hpp"

namespace {

template <class R>
void decode(const nlohmann::json& arguments) {
  auto r = server::params::decode<R>(arguments);
  if (!r) (void)r.error().size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = mcp::jsonrpc::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  decode<server::RepoParams>(parsed->value);
  decode<server::UserNameParams>(parsed->value);
  decode<server::OrgNameParams>(parsed->value);
  decode<server::PageParams>(parsed->value);
  return 0;
}
