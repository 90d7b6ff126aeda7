// PLACEHOLDER until the HTTP transport lands.
#include "http/serve.hpp"

namespace http {
support::Result<void> serve(const server::RivozudServer&) { return support::fail("http transport not built yet"); }
}  // namespace http
