// A short lock on the whole text of a file that is rewritten in place, between its
// readers (shared) and its writer (exclusive), so that a reader sees the old text or the
// new, never a part. Open file description locks: two threads of one process exclude
// each other as two processes do, and the lock goes with the descriptor's last close.
// They cover exactly the bytes [0, kTextLockLength): a lock of the file's own above that
// range (keys.json's renewal lock) never holds a reader, and a lock of any other range is
// another program's (a backup tool's lockf on the whole file, say), which no reader or
// writer of ours waits for.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace support {

// How far the text lock reaches: far past any file the server rewrites.
inline constexpr off_t kTextLockLength = off_t{1} << 62;

enum class TextLock { shared, exclusive };

// How long a reader or the writer waits for the other: the writer holds the lock for
// one small write, a reader for one read of the file.
inline constexpr std::chrono::milliseconds kTextLockWait{2000};

// Takes the lock on the open file `fd` (open for reading for a shared lock, for writing
// for an exclusive one), waiting at most `bound` for a text lock of ours held elsewhere.
// False when it was not had: held that long, held by another program's lock (given up
// at once), or a file system without such locks; the caller then goes on without it,
// as every reader did before there was one.
bool lock_text(int fd, TextLock kind, std::chrono::milliseconds bound = kTextLockWait);

// Lets the lock go before the descriptor closes.
void unlock_text(int fd);

}  // namespace support
