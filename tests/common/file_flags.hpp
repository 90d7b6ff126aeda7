// An inode flag set on a file for the length of a test, as `chattr +a` or `chattr +i`
// sets it (root only): cleared again at the end, so that the test's folder can go.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace test_flags {

// The two flags that keep a file, or a folder's names, from being replaced, by name:
// the rows of the tests that try both.
struct NamedFlag {
  const char* name;
  int flag;
};
inline constexpr NamedFlag kFixingFlags[] = {{"append-only", FS_APPEND_FL}, {"immutable", FS_IMMUTABLE_FL}};

// Sets `flag` (FS_APPEND_FL, FS_IMMUTABLE_FL) on the file at `path`; set() is false
// where the file system or the process cannot (the test then skips).
class FileFlag {
 public:
  FileFlag(std::filesystem::path path, int flag) : path_(std::move(path)), flag_(flag) {}
  FileFlag(const FileFlag&) = delete;
  FileFlag& operator=(const FileFlag&) = delete;
  ~FileFlag() {
    if (set_) change(false);
  }
  bool set() { return set_ = change(true); }

 private:
  bool change(bool on) {
    int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | flag_ : flags & ~flag_;
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
  }

  std::filesystem::path path_;
  int flag_;
  bool set_ = false;
};

}  // namespace test_flags
