// Whether anything wrote to an open file while it was watched, from the kernel's own
// notice of each change (inotify): a file's size, times and text, looked at now and
// then, can all come back as they were between two looks, and on a file system whose
// timestamps count whole seconds a write leaves no trace in them.
#pragma once

#include "support/unique_fd.hpp"

namespace support {

class WriteWatch {
 public:
  // No watch: written() never says so.
  WriteWatch() = default;
  // Watches the file open as `fd` from now on: a write to it, a change of its status
  // (mode, owner, links), its rename or removal. An empty watch where the system gives
  // no notice (no /proc, inotify refused or its limits reached).
  static WriteWatch of(int fd);

  explicit operator bool() const { return static_cast<bool>(fd_); }
  // Whether any of that happened since the watch began or since the last call that said
  // so. Never blocks.
  bool written();

 private:
  UniqueFd fd_;
};

}  // namespace support
