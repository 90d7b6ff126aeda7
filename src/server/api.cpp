// The forge client of one tool call.
#include "pallo-client/src/keys.hpp"
#include "pallo-client/src/keys_json.hpp"
#include "server/rivozud_server.hpp"

namespace server {

std::expected<rivozud::Client, McpError> RivozudServer::api() const {
  auto both = api_and_token();
  if (!both) return std::unexpected(both.error());
  return std::move(both->first);
}

std::expected<std::pair<rivozud::Client, std::optional<std::string>>, McpError> RivozudServer::api_and_token() const {
  if (token_) {
    // The token path never touches the credential file.
    auto client = rivozud::Client::create(host_, *token_);
    if (!client) return std::unexpected(internal(client.error().display()));
    return std::pair{std::move(*client), token_};
  }
  // The call's waits on keys.json (its load, and a renewal's) share one window.
  auto settle = pallo_client::keys::Settle::for_call();
  auto keys = pallo_client::keys::KeyInfo::load(settle);
  if (!keys) return std::unexpected(internal(keys.error().message()));
  auto client = keys->get_api(host_, settle);
  if (!client) return std::unexpected(internal(client.error().message()));
  // Read after get_api, so a login it just renewed gives its new token.
  return std::pair{std::move(*client), keys->host_token(host_)};
}

}  // namespace server
