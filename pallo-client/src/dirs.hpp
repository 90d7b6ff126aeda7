// Per-user directories of the pallomere application, shared with the pallo client.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace pallo_client::dirs {

// HOME when set and not empty, else the user database's entry for the current user.
std::optional<std::filesystem::path> home_dir();
// XDG_DATA_HOME (absolute only) or ~/.local/share, then "pallomere".
std::optional<std::filesystem::path> data_dir();
// XDG_CONFIG_HOME (absolute only) or ~/.config, then "pallomere".
std::optional<std::filesystem::path> config_dir();

// The "pallomere" directory for a home directory and the value of an XDG variable
// (null when unset): the XDG value when it is an absolute path, else `fallback` under
// home; nothing without a home directory.
std::optional<std::filesystem::path> app_dir_under(const std::optional<std::filesystem::path>& home,
                                                   const char* xdg, std::string_view fallback);

}  // namespace pallo_client::dirs
