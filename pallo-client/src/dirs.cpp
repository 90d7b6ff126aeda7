/*
 * Works out per-user directories from the environment, with the user database as the fallback for
 * the home directory. The data and config directories differ only in the XDG variable and the
 * fallback path they pass on. Paths are only composed here; nothing creates them or checks that
 * they exist.
 */
#include "pallo-client/src/dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace pallo_client::dirs {
namespace {

constexpr const char* kAppDir = "pallomere";

std::optional<std::filesystem::path> from_passwd() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  while (true) {
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    // A buffer that is too small is doubled and the call made again; from 16384 bytes that is at
    // most six doublings, to 1048576, after which ERANGE counts as no entry.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || pw.pw_dir == nullptr || *pw.pw_dir == '\0') return std::nullopt;
    return std::filesystem::path(pw.pw_dir);
  }
}

std::optional<std::filesystem::path> app_dir(const char* xdg_var, const char* fallback) {
  return app_dir_under(home_dir(), std::getenv(xdg_var), fallback);
}

}  // namespace

std::optional<std::filesystem::path> app_dir_under(const std::optional<std::filesystem::path>& home,
                                                   const char* xdg, std::string_view fallback) {
  // Without a home directory there is no per-user directory at all, even where an
  // XDG variable names one: the pallo client sees it the same way.
  if (!home) return std::nullopt;
  if (xdg && *xdg) {
    std::filesystem::path p(xdg);
    // A relative value falls through to the fallback: with home "/home/u" and XDG_CONFIG_HOME set
    // to "conf", the result is "/home/u/.config/pallomere".
    if (p.is_absolute()) return p / kAppDir;
  }
  return *home / fallback / kAppDir;
}

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  return from_passwd();
}

std::optional<std::filesystem::path> data_dir() { return app_dir("XDG_DATA_HOME", ".local/share"); }
std::optional<std::filesystem::path> config_dir() { return app_dir("XDG_CONFIG_HOME", ".config"); }

}  // namespace pallo_client::dirs
