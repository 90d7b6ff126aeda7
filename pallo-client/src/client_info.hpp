// OAuth client ids by forge: from the user's and the system's "client_ids" files,
// then from a table built into the program.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/report.hpp"
#include "support/url.hpp"

namespace pallo_client::client_info {

using ClientIds = std::map<std::string, std::string>;

// One file's text: "<host key> <client id> [ignored...]" per line; "#" starts a
// comment; blank lines are skipped; the last line for a host wins.
support::Result<ClientIds> parse_client_info_file(std::string_view text);

// The client id for the forge, or nothing when no source knows it; a source file
// that does not parse fails the lookup.
support::Result<std::optional<std::string>> get_client_info_for(const support::Url& url);

// The same over explicit files (tests); unreadable files are skipped.
support::Result<std::optional<std::string>> get_client_info_for(const support::Url& url,
                                                                const std::vector<std::filesystem::path>& files,
                                                                const ClientIds& builtin);

// The files consulted, in order: the user's, then "/etc/pallo/client_ids".
std::vector<std::filesystem::path> client_id_files();
// The built-in table.
const ClientIds& builtin_client_ids();

}  // namespace pallo_client::client_info
