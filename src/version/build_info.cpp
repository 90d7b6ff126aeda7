/*
 * Gives the version banner, the update base URL and the platform's asset name as views of text
 * that outlives the call.
 */
#include "version/build_info.hpp"

#include <string>

#include "support/package_version.hpp"

#ifndef KESTRUNE_UPDATE_URL
#define KESTRUNE_UPDATE_URL "https://rivozud.example.org/api/packages/kestrune/generic/kestrune"
#endif

namespace version::build {

std::string_view banner() {
  // Static because the returned view points into it.
  static const std::string text =
      std::string(support::kPackageVersion) + " (" + kRevision + ", built " + kBuildTime + ")";
  return text;
}

std::string_view package_base_url() { return KESTRUNE_UPDATE_URL; }

std::optional<std::string_view> asset_name() {
#if defined(__linux__) && defined(__x86_64__)
  return "kestrune-linux-x86_64";
#else
  return std::nullopt;
#endif
}

}  // namespace version::build
