// keys.json as one call finds it: its path resolved once per attempt, the file read
// there identified, and its save, which writes only into the file it read. Loads,
// renewals, the saves retried later and the exit's save all go through this.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pallo-client/src/keys.hpp"
#include "pallo-client/src/keys_resolve.hpp"
#include "support/file_id.hpp"
#include "support/replacement.hpp"
#include "support/report.hpp"
#include "support/unique_fd.hpp"

namespace pallo_client::keys {

// Room reserved ahead for what a renewal changes in keys.json: its new tokens.
inline constexpr std::uint64_t kRenewalRoom = 8192;

// How long a window for the waits on keys.json lasts (Settle): another program's save
// under way (the pallo client's truncates, then writes; an editor moves the file away and
// back; a link pointed elsewhere for a moment) and readers holding its text, whom an
// in-place save waits for.
inline constexpr std::chrono::seconds kSettleWait{2};
// A text that a call's first load cannot read, in a file that this call has watched
// hold still this long (nothing wrote to it, and the same file, size, modification time
// and text at every look), is no save under way: the load fails.
inline constexpr std::chrono::milliseconds kHoldsStill{200};

// A window for the waits on keys.json. Three kinds, each made in one place:
// - A call's (for_call: made by the call's first load, in server/api.cpp, or by
//   KeyInfo::load and get_api alone), kSettleWait from its first wait on. Every wait of
//   the call before the token request draws from it: the first load's re-reads of a
//   text it cannot read and a reader's wait for the in-place writer, the renewal lock's
//   wait for a missing keys.json, and the re-read under the locks, where a link the
//   owner rule refuses, or what is no text file, fails the call at once; and the retried
//   save of a login kept in memory, which waits out whatever stands at keys.json as a
//   save after the answer does (KeysJson::For::save).
// - A save's once the forge has answered (after_answer: made in get_api as the answer
//   comes), kSettleWait from the answer, whatever the call's earlier waits used. Every
//   wait of that save draws from it, for whatever another program is doing to keys.json:
//   a cut text, a file replaced or removed, a refused link, a folder or a FIFO in its
//   place, readers of the text, a change found as the text is written or flushed.
// - The exit's (at_exit: made by the stage that saves the logins kept in memory, in
//   renewal.cpp), until the stage's bound: its wait for a call holding the renewal, the
//   renewal locks, keys.json missing or refused at the lock, and every wait of the save.
// The last two are at stake: only success or the window's end ends them. The renewal
// locks' wait for another renewal is bounded apart (lock_keys_file's bound), since the
// holder renews within a deadline of its own.
class Settle {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  static Settle for_call() { return Settle(); }
  static Settle after_answer();
  static Settle at_exit(time_point give_up);

  // Whether a login the forge has answered with is at stake.
  bool at_stake() const { return at_stake_; }
  // The window's end; the first call starts a call's window.
  time_point until();
  // Whether the window has ended (starting a call's).
  bool over() { return std::chrono::steady_clock::now() >= until(); }
  // Starts the window at `start` unless it has started: a wait that began then has
  // taken time (a reader's for a writer's text lock).
  void waited_since(time_point start);
  // What a wait that may not happen at all may take: what is left of the window, or
  // kSettleWait before it starts.
  std::chrono::milliseconds left() const;

 private:
  Settle() = default;
  static Settle at_stake_until(time_point end);
  time_point end_from(time_point start) const { return until_ ? *until_ : start + kSettleWait; }

  std::optional<time_point> until_;
  bool at_stake_ = false;
};

// Sleeps before the next look at keys.json: 10 to 30 ms, drawn anew each time, so that
// the looks never fall in step with a writer that cuts the file at a steady pace.
void pause_between_looks();

// What a read of keys.json found.
struct KeysRead {
  KeyInfo store;         // empty where keys.json is missing
  bool missing = false;  // no keys.json
};

class KeysJson {
 public:
  // What a read is for, which decides what it waits out within its window.
  // - load: a call's first load. keys.json missing is a logout, and a link the owner
  //   rule refuses or what is no text file an error, at once. A text that cannot be read
  //   is read again while the file changes; once this call has watched it hold still for
  //   kHoldsStill (or the process has, and nothing wrote to it since), a keys.json broken
  //   for good is the likely cause, and nothing is at stake yet: the load fails.
  // - reread: the renewal's read under its locks. The call has read a whole keys.json,
  //   so a text that cannot be read now is another program's save under way: it is read
  //   again until the window ends. Missing, refused or no text file: as for a load.
  // - save: a login is at stake (the forge has answered, or it is kept in memory).
  //   Whatever stands at keys.json is waited out within the window: missing (an editor
  //   moves it away and back), a link the rule refuses (pointed elsewhere for a moment),
  //   a text that cannot be read, a way that does not resolve (a link loop), a folder, a
  //   FIFO or a file past the size limit in its place.
  enum class For { load, reread, save };
  // What a save of one host's entry did.
  enum class Saved {
    saved,     // the entry holds the login
    moved_on,  // the entry holds a login that was not to be replaced, or none
    missing,   // keys.json is not there: nothing was written
  };
  using Opened = ResolvedPath::Opened;

  // keys.json in the data directory (kNoDataDir without one), resolved.
  static support::Result<KeysJson> find();
  // The same, where a login is at stake (settle.at_stake()): a way that cannot be
  // resolved now is resolved again within the window.
  static support::Result<KeysJson> find(Settle& settle);
  // `keys_json` resolved (ResolvedPath::resolve).
  static support::Result<KeysJson> at(std::filesystem::path keys_json);

  const std::filesystem::path& path() const { return way_.path(); }
  // The file keys.json leads to: itself, or what its links name.
  const std::filesystem::path& file() const { return way_.file(); }
  // keys.json's folder and, where it is a link, the folder of the file it leads to.
  std::vector<std::filesystem::path> folders() const { return way_.folders(); }
  // The file the resolve reached, opened with `flags` (ResolvedPath::open).
  Opened open(int flags) const { return way_.open(flags); }

  // Resolves keys.json anew: the next attempt.
  support::Result<void> resolve_again();

  // The store keys.json holds, read as `purpose` says (For). A valid one is read once,
  // and, where a decision follows (not a call's first load), only while keys.json still
  // leads to it. The file read is what a save then writes; it stays open meanwhile, so
  // that no file made later takes its inode, and its text is kept, so that a save in
  // place goes only over the bytes its merge was made from.
  support::Result<KeysRead> read(Settle& settle, For purpose);

  // Decides and opens the save's route for the file last read, with room for its text
  // and `extra` bytes more reserved where the file system can give it ahead: a save
  // bound to fail (a file the server may not write, an append-only or immutable one, a
  // disk without room) fails here, before anything is sent.
  support::Result<void> prepare_save(std::uint64_t extra);

  // Writes `login` as `host`'s entry while the entry holds a login that `replaceable`
  // allows to be replaced, keeping whatever else keys.json holds. Each attempt resolves
  // keys.json, reads it (For::save), merges, and writes the text into the file it read,
  // through the route prepared where it is still for that file, else through one
  // decided now. Whatever another program did meanwhile (the file replaced, or a link
  // pointed elsewhere, between the read and the write; written in place, its text
  // changed since the read, or while the new one was written and flushed) gets the text
  // nowhere: keys.json is read, merged and written again, within the window. Only what
  // the system refuses of the write itself (no room, a quota, a file size limit, a
  // read-only file system, an I/O error, no memory) and the process's end fail before
  // the window's end.
  support::Result<Saved> save_entry(const std::string& host,
                                    const std::function<bool(const LoginInfo&)>& replaceable,
                                    const LoginInfo& login, Settle& settle);

  // Writes the whole store over whatever keys.json holds (KeyInfo::save).
  support::Result<void> save_store(const KeyInfo& store);

 private:
  explicit KeysJson(std::filesystem::path path) : way_(std::move(path)) {}
  // The route for the file read, decided again unless the one at hand is for it: false
  // where the file at the path is no longer the one read.
  std::expected<bool, support::ReplaceError> route_for_read();

  ResolvedPath way_;            // keys.json, and the file it leads to
  bool used_ = false;           // read since it was resolved
  support::FileAt read_;        // the file the last read read (none: missing)
  support::UniqueFd read_fd_;   // and that file, open
  std::string read_text_;       // and its text
  std::optional<support::Replacement> route_;
  std::filesystem::path route_file_;  // the file route_ was decided for
};

// For tests: a hook set until the returned guard goes, whatever ends its scope.
using HookScope = support::ScopeGuard<void (*)()>;
// For tests: runs in each attempt of save_entry between its read and its write.
[[nodiscard]] HookScope set_save_hook(std::function<void()> hook);
// For tests: runs on the reading thread after each read that found a text it could not
// read, before the read decides whether to wait.
[[nodiscard]] HookScope set_unreadable_hook(std::function<void()> hook);

}  // namespace pallo_client::keys
