// The forge client of one tool call.
#include "pallo-client/src/keys.hpp"
#include "server/rivozud_server.hpp"

namespace server {

std::expected<rivozud::Client, McpError> RivozudServer::api() const {
  if (token_) {
    // The token path never touches the credential file.
    auto client = rivozud::Client::create(host_, *token_);
    if (!client) return std::unexpected(internal(client.error().display()));
    return std::move(*client);
  }
  auto keys = pallo_client::keys::KeyInfo::load();
  if (!keys) return std::unexpected(internal(keys.error().message()));
  auto client = keys->get_api(host_);
  if (!client) return std::unexpected(internal(client.error().message()));
  return std::move(*client);
}

}  // namespace server
