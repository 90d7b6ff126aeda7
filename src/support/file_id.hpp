// Which file a descriptor or a path is: its device and inode. Every "is it still the
// file?" of the server compares these: the file read with the file written, the file
// locked with the file at the path. A path is looked at once per question, so two
// answers taken apart never stand in for each other.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

namespace support {

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;

  static FileId of(const struct stat& st) { return {st.st_dev, st.st_ino}; }
  friend bool operator==(const FileId&, const FileId&) = default;
};

// What a path names: a file, or none where nothing is there.
using FileAt = std::optional<FileId>;

// The file the open descriptor `fd` is; the errno on failure.
std::expected<FileId, int> file_of(int fd);

// The file `path` names now, a symbolic link followed where `follow` (none also for a
// link that names nothing); none where nothing is there (ENOENT, ENOTDIR); the errno
// on any other failure.
std::expected<FileAt, int> file_at(const std::filesystem::path& path, bool follow);

// The same of the entry `name` in the folder `dir`, a link there taken as itself.
std::expected<FileAt, int> file_at(int dir, const char* name);

// Whether `path` leads to `file` now (links followed; none: leads to nothing).
bool leads_to(const std::filesystem::path& path, const FileAt& file);

// The file whose text a whole-text write replaces: the one its caller read and made the
// new text from, reached by `path` (the file itself, or a symbolic link to it). The text
// goes only into that file, and only while `path` still leads there: a file renamed over
// it, or a link pointed elsewhere, since the read is another's, whose text the caller
// has not seen. Where the caller kept the text it read, a write in place goes only over
// those bytes: the file holding anything else now (another program emptied it to write
// its own) has changed since the read.
struct TextOrigin {
  std::filesystem::path path;
  FileAt file;  // none: nothing was there, and nothing may be there when the text goes
  std::optional<std::string_view> text = std::nullopt;  // the text read, where it was kept

  bool path_leads_there() const { return leads_to(path, file); }
};

}  // namespace support
