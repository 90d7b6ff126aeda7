// keys.json as one call finds it: its path resolved once per attempt, the file read
// there identified, and its save, which writes only into the file it read. Loads,
// renewals, the saves retried later and the exit's save all go through this.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pallo-client/src/keys.hpp"
#include "support/file_id.hpp"
#include "support/replacement.hpp"
#include "support/report.hpp"
#include "support/unique_fd.hpp"

namespace pallo_client::keys {

// Room reserved ahead for what a renewal changes in keys.json: its new tokens.
inline constexpr std::uint64_t kRenewalRoom = 8192;

// How long one call waits in all for keys.json to settle: another program's save under
// way (the pallo client's truncates, then writes; an editor moves the file away and
// back) and readers holding its text, whom an in-place save waits for. A save, once the
// forge has answered, has a window of this length of its own.
inline constexpr std::chrono::seconds kSettleWait{2};
// A text that a call's first load cannot read, in a file that this call has watched
// hold still this long (the same file, size, modification time and text), is no save
// under way: the load fails.
inline constexpr std::chrono::milliseconds kHoldsStill{200};

// A window for the waits on keys.json: a call's, kSettleWait from its first wait on and
// shared by every wait after it (the call's load included); or one that has begun and
// ends at a given time (a save's once the forge has answered, the exit's).
class Settle {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  Settle() = default;
  static Settle ending_at(time_point end);
  // The window's end; the first call starts a call's window.
  time_point until();
  // Starts the window at `start` unless it has started: a wait that began then has
  // taken time (a reader's for a writer's text lock).
  void waited_since(time_point start);
  // What a wait that may not happen at all may take: what is left of the window, or
  // kSettleWait before it starts.
  std::chrono::milliseconds left() const;

 private:
  time_point end_from(time_point start) const { return until_ ? *until_ : start + kSettleWait; }

  std::optional<time_point> until_;
};

// What a read of keys.json found.
struct KeysRead {
  KeyInfo store;         // empty where keys.json is missing
  bool missing = false;  // no keys.json
};

class KeysJson {
 public:
  // What a read is for, which decides what it waits out within its window.
  // - load: a call's first load. keys.json missing is a logout, and a link the owner
  //   rule refuses an error, at once. A text that cannot be read is read again while
  //   the file changes; once this call has watched it hold still for kHoldsStill (or the
  //   process has, and finds it as it was), a keys.json broken for good is the likely
  //   cause, and nothing is at stake yet: the load fails.
  // - reread: the renewal's read under its locks. The call has read a whole keys.json,
  //   so a text that cannot be read now is another program's save under way: it is read
  //   again until the window ends. Missing or refused: as for a load.
  // - save: the forge has answered and the login is at stake. keys.json missing (an
  //   editor moves it away and back), a link the rule refuses (pointed elsewhere for a
  //   moment) and a text that cannot be read are all waited out within the window.
  enum class For { load, reread, save };
  // What a save of one host's entry did.
  enum class Saved {
    saved,     // the entry holds the login
    moved_on,  // the entry holds a login that was not to be replaced, or none
    missing,   // keys.json is not there: nothing was written
  };

  // keys.json in the data directory (kNoDataDir without one), resolved.
  static support::Result<KeysJson> find();
  // `keys_json` resolved part by part: symbolic links are followed, and each link of
  // another user's (root's aside), folders' links too, is noted, since it is followed
  // only into a file of that user's.
  static support::Result<KeysJson> at(std::filesystem::path keys_json);

  const std::filesystem::path& path() const { return path_; }
  // The file keys.json leads to: itself, or what its links name.
  const std::filesystem::path& file() const { return file_; }
  // keys.json's folder and, where it is a link, the folder of the file it leads to.
  std::vector<std::filesystem::path> folders() const;

  // The file the resolve reached, opened with `flags` (ENOENT where there was none):
  // only a regular file, and only where the owner rule allows, both looked at before the
  // file is opened. Whether keys.json still leads there is the caller's to ask.
  struct Opened {
    support::UniqueFd fd;
    struct stat st {};                       // what was looked at
    int err = 0;                             // the errno where it could not be opened
    bool special = false;                    // not a regular file (a FIFO, a device, a socket)
    std::optional<support::Report> refused;  // the owner rule's refusal
  };
  Opened open(int flags) const;

  // Resolves keys.json anew: the next attempt.
  support::Result<void> resolve_again();

  // The store keys.json holds, read as `purpose` says (For). A valid one is read once,
  // and, where a decision follows (not a call's first load), only while keys.json still
  // leads to it. The file read is what a save then writes; it stays open meanwhile, so
  // that no file made later takes its inode.
  support::Result<KeysRead> read(Settle& settle, For purpose);

  // Decides and opens the save's route for the file last read, with room for its text
  // and `extra` bytes more reserved where the file system can give it ahead: a save
  // bound to fail (a file the server may not write, an append-only or immutable one, a
  // disk without room) fails here, before anything is sent.
  support::Result<void> prepare_save(std::uint64_t extra);

  // Writes `login` as `host`'s entry while the entry holds a login that `replaceable`
  // allows to be replaced, keeping whatever else keys.json holds. Each attempt resolves
  // keys.json, reads it (waiting out another program's save within `settle`), merges,
  // and writes the text into the file it read, through the route prepared where it is
  // still for that file, else through one decided now. A file replaced between the read
  // and the write, or a link pointed elsewhere, gets nothing: the file keys.json leads
  // to then is read and written, within the window.
  support::Result<Saved> save_entry(const std::string& host,
                                    const std::function<bool(const LoginInfo&)>& replaceable,
                                    const LoginInfo& login, Settle& settle);

  // Writes the whole store over whatever keys.json holds (KeyInfo::save).
  support::Result<void> save_store(const KeyInfo& store);

 private:
  KeysJson() = default;
  // The route for the file read, decided again unless the one at hand is for it: false
  // where the file at the path is no longer the one read.
  support::Result<bool> route_for_read();
  // The owner rule's refusal of `st`, the file a link led to (none: a missing one).
  std::optional<support::Report> refused_by_links(const struct stat* st) const;

  struct ForeignLink {
    std::filesystem::path link;
    uid_t owner = 0;
  };

  std::filesystem::path path_;  // keys.json
  std::filesystem::path file_;  // what it leads to, absolute, with no link on its way
  support::UniqueFd at_;        // that file as the walk reached it (O_PATH); none: not there
  std::vector<ForeignLink> foreign_links_;  // on the way there, of another user's (not root's)
  bool used_ = false;           // read since it was resolved
  support::FileAt read_;        // the file the last read read (none: missing)
  support::UniqueFd read_fd_;   // and that file, open
  std::optional<support::Replacement> route_;
  std::filesystem::path route_file_;  // the file route_ was decided for
};

// For tests: runs in each attempt of save_entry between its read and its write.
void set_save_hook(std::function<void()> hook);
// For tests: runs on the reading thread after each read that found a text it could not
// read, before the read decides whether to wait.
void set_unreadable_hook(std::function<void()> hook);

}  // namespace pallo_client::keys
