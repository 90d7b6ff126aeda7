// `kestrune version update`: replace the running executable with the latest published
// build after checking its SHA-256 checksum; the previous executable is put back when
// the new one fails its `--version` smoke test.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "support/report.hpp"

namespace version::update {

struct UpdateArgs {
  std::optional<std::string> url;  // as given on the command line, untrimmed
  bool dry_run = false;
  bool force = false;
};

// What the update works on; `run` fills it from the build and the process, tests point
// it elsewhere so they never touch the test binary.
struct Setup {
  std::string builtin_base;                        // package base URL without --url
  std::string build_time;                          // RFC 3339, this build's
  std::string banner;                              // the running build's banner
  std::optional<std::filesystem::path> executable;  // default: /proc/self/exe
  std::chrono::seconds smoke_limit{60};            // a hanging new binary is killed
  // Called as the new build is about to be written: the descriptor that becomes
  // readable once the update should stop (-1: none).
  std::function<int()> watch_stop;
};

support::Result<void> run(const UpdateArgs& args);
support::Result<void> run_with(const UpdateArgs& args, const Setup& setup, std::ostream& out);

// Creates and removes a probe file in `dir`.
support::Result<void> check_writable(const std::filesystem::path& dir);
// Runs `exe --version`; its trimmed standard output. Once `stop_fd` is readable the
// child is killed and the test fails.
support::Result<std::string> verify_installed_binary(const std::filesystem::path& exe,
                                                     std::chrono::seconds limit = std::chrono::seconds{60},
                                                     int stop_fd = -1);

// Fetches "<asset URL>.sha256" and compares its digest with the digest of `bytes`.
support::Result<void> verify_checksum(const std::string& asset_url, std::string_view bytes);
std::optional<std::string> parse_sha256_sidecar(std::string_view text);
std::optional<std::string> first_hex_64(std::string_view text);
std::string sha256_hex(std::string_view bytes);
// The body as text: BOM, else the Content-Type charset, else UTF-8; bad bytes -> U+FFFD.
std::string decode_text(std::string_view body, std::optional<std::string_view> content_type);
// Trims Unicode White_Space at both ends.
std::string_view trim_white_space(std::string_view text);
// Where the download is written before it is swapped in: the extension set to "new".
std::filesystem::path temporary_path(const std::filesystem::path& exe);

}  // namespace version::update
