// Per-user directories of the pallomere application, shared with the pallo client.
#pragma once

#include <filesystem>
#include <optional>

namespace pallo_client::dirs {

// HOME when set and not empty, else the user database's entry for the current user.
std::optional<std::filesystem::path> home_dir();
// XDG_DATA_HOME (absolute only) or ~/.local/share, then "pallomere".
std::optional<std::filesystem::path> data_dir();
// XDG_CONFIG_HOME (absolute only) or ~/.config, then "pallomere".
std::optional<std::filesystem::path> config_dir();

}  // namespace pallo_client::dirs
