/*
 * Compares a published build's Last-Modified with a build time and prints the verdict. run passes
 * the built-in values and standard output to run_with, which builds the URL, has
 * fetch_remote_freshness send the HEAD request and prints one of three messages. A request that
 * fails is an error; an answer without a usable date is an empty optional inside a successful
 * result.
 */
#include "version/check.hpp"

#include <unistd.h>

#include "support/time.hpp"
#include "version/build_info.hpp"
#include "version/fd_stream.hpp"
#include "version/fetch.hpp"

namespace version {

std::optional<bool> compare_build_dates(std::string_view remote, std::string_view local) {
  auto r = support::time::parse_rfc2822(remote);
  if (!r) return std::nullopt;
  auto l = support::time::parse_rfc3339(local);
  if (!l) return std::nullopt;
  return *l < *r;  // instants, whatever offsets they were written in
}

std::string asset_url(std::string_view base, std::string_view asset) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/latest/" + std::string(asset);
}

support::Result<std::optional<Freshness>> fetch_remote_freshness(const std::string& url) {
  return fetch_remote_freshness(url, build::kBuildTime);
}

support::Result<std::optional<Freshness>> fetch_remote_freshness(const std::string& url,
                                                                 std::string_view local_build_time) {
  auto answer = fetch::send(fetch::Method::head, url);
  if (!answer) return std::unexpected(std::move(answer.error().cause).context("HEAD " + fetch::display(url)));
  // A 404, or a redirect without a target, ends here: the server answered, but told no date.
  if (answer->status < 200 || answer->status > 299) return std::nullopt;
  if (!answer->last_modified) return std::nullopt;
  const std::string& header = *answer->last_modified;
  // The header is later printed as it came, so a control character or non-ASCII byte makes the
  // date unknown. The unsigned type puts bytes from 0x80 up above 126 instead of below zero.
  for (unsigned char ch : header)
    if (ch != '\t' && (ch < 32 || ch > 126)) return std::nullopt;
  auto newer = compare_build_dates(header, local_build_time);
  if (!newer) return std::nullopt;
  return Freshness{header, std::string(local_build_time), *newer};
}

namespace check {

support::Result<void> run() {
  FdStream out(STDOUT_FILENO);
  return run_with(build::package_base_url(), build::kBuildTime, out);
}

support::Result<void> run_with(std::string_view base, std::string_view build_time, std::ostream& out) {
  auto asset = build::asset_name();
  if (!asset)
    return support::fail("no prebuilt binary published for the current platform at " + fetch::display(base));
  std::string url = asset_url(base, *asset);
  auto freshness = fetch_remote_freshness(url, build_time);
  if (!freshness) return std::unexpected(std::move(freshness.error()));
  // The outer result was checked above; this tests the inner optional, and an undetermined date
  // still ends in success.
  if (!*freshness) {
    out << "Could not determine remote build date from " << fetch::display(url) << " (running: " << build_time
        << ")." << std::endl;
  } else if ((*freshness)->newer) {
    out << "Newer build available: " << (*freshness)->remote << " (running: " << (*freshness)->local << ")\n"
        << "Run `kestrune version update` to install." << std::endl;
  } else {
    out << "Up to date (running: " << (*freshness)->local << ", remote: " << (*freshness)->remote << ")."
        << std::endl;
  }
  return {};
}

}  // namespace check
}  // namespace version
