// Argument records of the package tools.
#pragma once

#include <optional>
#include <string>

#include "server/params.hpp"

namespace server {

namespace package_text {
// Declares what the package tools accept: a listing needs just an owner and may be filtered, while
// the other record names exactly one version through four required texts. Each record() feeds both
// the decoder and the schema, so a member left out of it could not be set by a caller.
inline constexpr std::string_view kOwner = "Package owner (user or organization).";
}  // namespace package_text

struct ListPackagesParams {
  std::string owner;
  std::optional<std::string> type;
  std::optional<std::string> q;
  // Only owner is a path segment, so a type or q of ".." is not refused by the dot-segment check.
  static constexpr auto record() {
    return params::record<ListPackagesParams>(
        "ListPackagesParams", params::segment("owner", &ListPackagesParams::owner, package_text::kOwner),
        params::field("type", &ListPackagesParams::type,
                      "Package type filter, e.g. `cargo`, `generic`, `container`, `npm`; unset lists all types."),
        params::field("q", &ListPackagesParams::q, "Name query to filter packages by; unset lists all."));
  }
};

struct PackageParams {
  std::string owner;
  std::string type;
  std::string name;
  std::string version;
  // The segments stand in path order, so with type "." and version ".." it is the "." that gets
  // reported.
  static constexpr auto record() {
    return params::record<PackageParams>(
        "PackageParams", params::segment("owner", &PackageParams::owner, package_text::kOwner),
        params::segment("type", &PackageParams::type, "Package type, e.g. `cargo`, `generic`, `container`, `npm`."),
        params::segment("name", &PackageParams::name, "Package name."),
        params::segment("version", &PackageParams::version, "Package version."));
  }
};

}  // namespace server
