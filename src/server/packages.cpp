// The package tools: listing by type and name, one version, its files, deletion.
#include "pallo-core/src/packages.hpp"
#include "server/choice.hpp"
#include "server/forge_answer.hpp"
#include "server/package_params.hpp"
#include "server/rivozud_server.hpp"

namespace server {
namespace {

namespace packages = pallo_core::packages;

// Lists, fetches and deletes packages by passing decoded arguments to pallo_core and wrapping the
// result with answer. Three bodies receive a ready client, but list_packages receives the server
// and obtains its own client, because it must check the type filter first. This list is what that
// filter is checked against.
constexpr std::string_view kPackageTypes =
    "alpine|cargo|chef|composer|conan|conda|container|cran|debian|generic|go|helm|maven|npm|nuget|pub|pypi|rpm|"
    "rubygems|swift|vagrant";

ToolResult list_packages(const RivozudServer& s, ListPackagesParams p) {
  // The type is checked before any credential is read.
  auto type = parse_choice("package type", p.type, kPackageTypes);
  // A type outside the list ends the call here, with no client made and no request sent.
  if (!type) return std::unexpected(type.error());
  auto api = ToolTable::client_for(s, p);
  if (!api) return std::unexpected(api.error());
  // The parsed type is passed on, not the raw p.type; the name query goes along as given.
  return answer(packages::list(*api, p.owner, *type, p.q));
}

ToolResult get_package(const rivozud::Client& api, PackageParams p) {
  // The type is not compared with kPackageTypes here; it goes on as the caller wrote it.
  return answer(packages::get(api, p.owner, p.type, p.name, p.version));
}

ToolResult list_package_files(const rivozud::Client& api, PackageParams p) {
  return answer(packages::list_files(api, p.owner, p.type, p.name, p.version));
}

ToolResult delete_package(const rivozud::Client& api, PackageParams p) {
  // Each inner pair starts with a string, so nlohmann::json reads the braces as an object, not as
  // an array.
  return answer(packages::remove(api, p.owner, p.type, p.name, p.version),
                {{"deleted", true}, {"name", p.name}, {"type", p.type}, {"version", p.version}});
}

}  // namespace

void register_package_tools(ToolTable& table) {
  // by_body leaves the dot-segment check to the body, so it falls after the type check: a call
  // with an unknown type and owner ".." is told about the type.
  table.add<ListPackagesParams>("list_packages", Tier::read,
                                "List an owner's packages, one entry per version. Optional `type` filters by package "
                                "type (cargo|generic|container|npm|...); `q` filters by name.",
                                &list_packages, PathCheck::by_body);
  table.add<PackageParams>("get_package", Tier::read,
                           "Fetch one package version's metadata by owner, `type`, name, and version.", &get_package);
  table.add<PackageParams>("list_package_files", Tier::read,
                           "List the files of one package version (name, size, checksums).", &list_package_files);
  table.add<PackageParams>("delete_package", Tier::destructive,
                           "Delete one package version by owner, `type`, name, and version. DELETE tier.",
                           &delete_package);
}

}  // namespace server
