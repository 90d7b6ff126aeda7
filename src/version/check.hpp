// The freshness check shared by `version check` and `version update`: one HEAD request
// for the published build, its Last-Modified against the running build's build time.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "support/report.hpp"

namespace version {

struct Freshness {
  std::string remote;  // Last-Modified exactly as the registry sent it
  std::string local;   // the build time
  bool newer = false;  // published strictly after this build
};

// True when `local` (RFC 3339) is strictly earlier than `remote` (RFC 2822); nothing
// when either does not parse.
std::optional<bool> compare_build_dates(std::string_view remote, std::string_view local);

// Fails only when no answer arrives ("HEAD <url>"); nothing when the answer does not
// tell the remote build time. `local_build_time` defaults to this build's.
support::Result<std::optional<Freshness>> fetch_remote_freshness(const std::string& asset_url);
support::Result<std::optional<Freshness>> fetch_remote_freshness(const std::string& asset_url,
                                                                 std::string_view local_build_time);

// "<base without trailing slashes>/latest/<asset>".
std::string asset_url(std::string_view base, std::string_view asset);

namespace check {

// `version check` against the built-in package base URL, results on standard output.
support::Result<void> run();
// The same against any base URL and build time, writing to `out`.
support::Result<void> run_with(std::string_view base, std::string_view build_time, std::ostream& out);

}  // namespace check
}  // namespace version
