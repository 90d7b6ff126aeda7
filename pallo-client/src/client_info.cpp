/*
 * Finds the OAuth client id for a forge by trying a list of text files in order and then a
 * built-in table. The lookup reduces the URL to a host key, parses the readable files in turn and
 * stops at the first one that holds the key. Files and built-in text go through one parser, so the
 * same line format holds for both. File contents are not cached: a lookup reads and parses them
 * again, while the built-in table is parsed once.
 */
#include "pallo-client/src/client_info.hpp"

#include "pallo-client/src/dirs.hpp"
#include "pallo-client/src/read_file.hpp"
#include "pallo-client/src/url_resolve.hpp"
#include "support/utf8.hpp"

namespace pallo_client::client_info {
namespace {

constexpr std::string_view kBuiltinText =
#include "pallo-client/src/client_ids.inc"
    ;

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Splits at runs of Unicode white space.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < line.size()) {
    // The step is the decoded length, not one byte, so a multi-byte space such as U+3000 is tested
    // as a whole and no word is cut inside a character.
    auto [cp, len] = support::utf8::decode_one(line, i);
    if (is_white_space(cp)) {
      if (start != std::string_view::npos) out.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(line.substr(start));
  return out;
}

// Nothing for a file that cannot be read, which includes one that is not a regular file
// or is too large: such a file is skipped like a missing one.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  auto text = files::read_regular(path);
  if (!text || !support::utf8::valid(*text)) return std::nullopt;
  return std::move(*text);
}

}  // namespace

support::Result<ClientIds> parse_client_info_file(std::string_view text) {
  ClientIds out;
  std::size_t number = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // Counted before blank lines are skipped, so the number in an error is the line's real place
    // in the file, starting at 1.
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The cut is made at the first "#" even inside a word: "host abc#1" gives the id "abc", while
    // "host #1" keeps one word and fails below.
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    auto w = words(line);
    if (w.empty()) continue;
    if (w.size() < 2) return support::fail("missing client id on line " + std::to_string(number));
    out.insert_or_assign(std::string(w[0]), std::string(w[1]));
  }
  return out;
}

std::vector<std::filesystem::path> client_id_files() {
  std::vector<std::filesystem::path> files;
  if (auto dir = dirs::config_dir()) files.push_back(*dir / "client_ids");
  files.emplace_back("/etc/pallo/client_ids");
  return files;
}

const ClientIds& builtin_client_ids() {
  static const ClientIds table = [] {
    auto parsed = parse_client_info_file(kBuiltinText);
    // A built-in text that does not parse gives an empty table, not an error, so lookups then rest
    // on the files alone.
    return parsed ? std::move(*parsed) : ClientIds{};
  }();
  return table;
}

support::Result<std::optional<std::string>> get_client_info_for(const support::Url& url,
                                                                const std::vector<std::filesystem::path>& files,
                                                                const ClientIds& builtin) {
  std::string key(url_resolve::host_name(url));
  if (key.ends_with('/')) key.pop_back();
  for (const auto& file : files) {
    auto text = read_utf8_file(file);
    if (!text) continue;
    auto ids = parse_client_info_file(*text);
    // A bad file ends the lookup only when it is reached: if the user's file already has the key,
    // the system file is not even read.
    if (!ids) return std::unexpected(ids.error());
    if (auto it = ids->find(key); it != ids->end()) return it->second;
  }
  if (auto it = builtin.find(key); it != builtin.end()) return it->second;
  return std::optional<std::string>();
}

support::Result<std::optional<std::string>> get_client_info_for(const support::Url& url) {
  return get_client_info_for(url, client_id_files(), builtin_client_ids());
}

}  // namespace pallo_client::client_info
