#include "pallo-client/src/read_file.hpp"

#include "support/regular_file.hpp"

namespace pallo_client::files {

static_assert(kMaxFileBytes == std::uintmax_t{16} << 20, "the refusal names the limit");

std::expected<std::string, ReadFailure> read_regular(const std::filesystem::path& path, bool text_locked) {
  auto bytes = support::read_regular_file(path, kMaxFileBytes, text_locked);
  if (bytes) return std::move(*bytes);
  switch (bytes.error().kind) {
    case support::RegularFileFault::Kind::System:
      return std::unexpected(ReadFailure{bytes.error().os_error, {}});
    case support::RegularFileFault::Kind::NotRegular:
      return std::unexpected(ReadFailure{0, path.string() + " is not a regular file"});
    case support::RegularFileFault::Kind::TooLarge:
      break;
  }
  return std::unexpected(ReadFailure{0, path.string() + " is larger than 16 MiB"});
}

}  // namespace pallo_client::files
