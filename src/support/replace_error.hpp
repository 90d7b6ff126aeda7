// Why replacing a file failed, for both of its writers (support::Replacement's new file
// and support::InPlaceFile).
#pragma once

#include <sys/types.h>

#include <string_view>

namespace support {

// Why a replacement failed, beyond the system's own errors.
enum class Refusal {
  none,               // `err` holds the system's error
  ending,             // the process is ending: no new name is made
  locked,             // in place: a lock on the file is held elsewhere
  special,            // a FIFO, a device or a socket stands at the target (`mode`)
  removed_meanwhile,  // in place: the path no longer names the file that was written
  changed_meanwhile,  // in place: another program changed the file while it was written
  changed_since_read,  // in place: the file no longer holds the text its caller read, and
                       // was not written
};

struct ReplaceError {
  Refusal refusal = Refusal::none;
  int err = 0;
  mode_t mode = 0;  // what stands at the target, for Refusal::special
};

inline ReplaceError os_failure(int err) { return ReplaceError{Refusal::none, err, 0}; }

// The reason of a refusal as a clause ("it was removed or replaced while it was
// written"); empty for Refusal::none and Refusal::special, which their callers word.
std::string_view refusal_reason(Refusal refusal);

}  // namespace support
