// The host key of a forge URL: the name under which logins and client ids are filed.
#pragma once

#include <string_view>

#include "support/url.hpp"

namespace pallo_client::url_resolve {

// From the first character of the host to the last of the path, one trailing "/"
// removed: "https://user@forge.example:3000/git/?q#f" gives "forge.example:3000/git".
// A view into the URL's own text.
std::string_view host_name(const support::Url& url);

}  // namespace pallo_client::url_resolve
