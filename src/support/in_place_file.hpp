// The in-place writer of a replaced file: the target itself, opened before anything is
// fetched, written, and at the end still the file at the path with the size written.
// The file keeps everything it is (owner, mode, inode, other names) but is not replaced
// atomically. support::Replacement decides when a file takes this route.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "support/file_id.hpp"
#include "support/replace_error.hpp"
#include "support/unique_fd.hpp"

namespace support {

class InPlaceFile {
 public:
  struct Options {
    bool lock = true;  // an exclusive flock, which other processes take too, held to the end
    // The whole text is at hand (put): written over the old text, never after emptying
    // the file.
    bool whole_text = false;
    char pad = 0;  // for put(): see there; 0, no padding
  };

  // Opens `target` in its folder `dir`: a symbolic link put there is refused, not
  // followed (this route must not write the file it names), and so is anything but a
  // regular file (Refusal::special). Refused with `dir_err` where the folder refused a
  // new file and the target cannot be opened either. Refusal::locked where the lock is
  // held elsewhere.
  static std::expected<InPlaceFile, ReplaceError> open(int dir, const std::filesystem::path& target, int dir_err,
                                                       const Options& options);

  InPlaceFile(InPlaceFile&&) noexcept = default;
  InPlaceFile& operator=(InPlaceFile&&) = delete;

  int fd() const { return fd_.get(); }
  std::uint64_t bytes() const { return bytes_; }

  // Appends `bytes`, the file emptied first; its setuid, setgid and sticky bits go with
  // the old content.
  std::expected<void, ReplaceError> write(std::string_view bytes);
  // Puts `text` as the whole file, for a file opened with Options::whole_text: under
  // the exclusive text lock (support/text_lock.hpp), `text` goes over the old text,
  // which is cut to length only after, in one section the process's end waits for; a
  // failed write puts the old text back. With Options::pad, a shorter text is written
  // padded with it to the old length, and a longer one first grows the file by padding
  // after the old text, so that its write changes no size: the file holds one whole
  // text at every instant (a JSON text may end in blanks). The file is never empty nor
  // a part, whatever fails or ends the process; a reader that takes no lock finds the
  // old text or the new between the steps, for a text within one page. For small
  // files: the old text is held in memory meanwhile. Then it is flushed and checked as
  // finish() does, and must hold `text` (else Refusal::changed_meanwhile).
  // Readers holding the lock are waited for until `readers_until`, then the text is
  // written all the same. Once the lock is had, the file must still be the one at the
  // path and the one `origin` read: else nothing is written, and the put fails with
  // Refusal::removed_meanwhile; and it must still hold the text `origin` read, where
  // that was kept: else nothing is written, and the put fails with
  // Refusal::changed_since_read.
  std::expected<void, ReplaceError> put(std::string_view text, const TextOrigin& origin,
                                        std::chrono::steady_clock::time_point readers_until);
  // Flushes the file and checks that it is what was written: still the file at the
  // path (bytes written into a file removed or replaced meanwhile are not at the path;
  // Refusal::removed_meanwhile), and of the size written (appended to, or truncated by,
  // another program; Refusal::changed_meanwhile). An unwritten file is emptied first.
  std::expected<void, ReplaceError> finish();

 private:
  InPlaceFile(std::filesystem::path target, UniqueFd fd, const struct stat& st, char pad)
      : target_(std::move(target)), fd_(std::move(fd)), st_(st), pad_(pad) {}
  std::expected<void, ReplaceError> empty();
  // finish() of a file emptied or written; where `text` is given, the file must hold it.
  std::expected<void, ReplaceError> flushed(std::optional<std::string_view> text);
  // Whether the path still names the file opened: Refusal::removed_meanwhile where it
  // names another file or none.
  std::expected<void, ReplaceError> at_path() const;

  std::filesystem::path target_;
  UniqueFd fd_;
  struct stat st_ {};  // what it was when opened
  char pad_ = 0;
  bool emptied_ = false;
  std::uint64_t bytes_ = 0;
};

// Room for the first `bytes` of the open file `fd`, its size unchanged: 0, also where
// the file system cannot give room ahead; else the errno (a full disk, a quota).
int reserve_room(int fd, std::uint64_t bytes);

}  // namespace support
