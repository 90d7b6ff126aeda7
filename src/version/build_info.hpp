// Values fixed when the program is built; none is read at run time.
#pragma once

#include <optional>
#include <string_view>

namespace version::build {

// Defined in the source file that the build generates (see build_info.cmake).
extern const char kRevision[];   // 12 hexadecimal digits; zeros outside git
extern const char kBuildTime[];  // RFC 3339, whole seconds, UTC ("...Z")

// "0.2.3 (<revision>, built <build time>)"
std::string_view banner();
// The package base URL of kestrune builds in the generic package registry.
std::string_view package_base_url();
// The name under which the build for this platform is published; none elsewhere.
std::optional<std::string_view> asset_name();

}  // namespace version::build
