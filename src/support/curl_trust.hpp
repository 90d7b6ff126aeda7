// One trust store for every https connection of the process. libcurl (with OpenSSL)
// reads the CA bundle again for each new connection whenever a CA directory is set, and
// Debian's libcurl has one built in: the system bundle of ~150 certificates costs about
// 30 ms of CPU per connection, far more when many threads parse it at once under
// OpenSSL 3's locks, and each parsed copy holds about 1 MiB. Here the bundle is parsed
// once and every connection's TLS context is handed the same store.
//
// The store belongs to the OpenSSL that libcurl uses (the system's libssl.so.3 and
// libcrypto.so.3, loaded with libcurl), not to the libcrypto linked into the program:
// it is made and handed over only through functions looked up in those libraries, so
// no object of one copy ever reaches the other.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/curl_lazy.hpp"

namespace support::curl {

// Makes `handle`, for a request with this URL scheme, verify https peers against the
// shared store for the CA locations in force (SSL_CERT_FILE and SSL_CERT_DIR, else
// libcurl's built-in ones), replacing the CAINFO / CAPATH options set_common_options()
// gave it. The store is read by the first https request, then kept for the process.
// False, with nothing changed, where this cannot be done (not https, a libcurl on another
// TLS library, no CA location, a location that cannot be read): the handle then reads
// the locations itself, as before, and reports what fails.
// An error text, for a request that must not be sent, while the store is still to be
// read and SSL_CERT_FILE names something other than a regular file or SSL_CERT_DIR
// something other than a directory: reading a FIFO there would block every https
// request, and anything else is no trust store.
// Why the CA locations taken from the environment (null: not set) cannot be a trust
// store: a file that is not a regular one, a directory that is not one; none when they
// may be read (one that does not exist is left to the reader, which names it).
std::optional<std::string> unusable_trust_locations(const char* file_env, const char* dir_env);

std::expected<bool, std::string> share_trust(const Api& curl, CURL* handle, std::string_view scheme);

}  // namespace support::curl
