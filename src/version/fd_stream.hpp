// An output stream onto a file descriptor, written with ::write.
//
// `version` prints through std::ostream (the tests hand in a string stream), but the
// process's std::cout would need <iostream>, whose static initialiser sets up the
// standard streams and their locales at every start of the program, `serve` included.
// This stream costs nothing until `version` constructs one.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <streambuf>
#include <string>

namespace version {

class FdStreambuf final : public std::streambuf {
 public:
  explicit FdStreambuf(int fd) : fd_(fd) {}
  ~FdStreambuf() override { sync(); }

 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return sync() == 0 ? 0 : traits_type::eof();
    pending_ += traits_type::to_char_type(ch);
    if (pending_.size() >= 4096 && sync() != 0) return traits_type::eof();
    return ch;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    pending_.append(s, static_cast<std::size_t>(n));
    if (pending_.size() >= 4096 && sync() != 0) return 0;
    return n;
  }
  // Writes everything held; a short write is continued, an interrupted one retried.
  int sync() override {
    std::size_t off = 0;
    while (off < pending_.size()) {
      ssize_t n = ::write(fd_, pending_.data() + off, pending_.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        pending_.erase(0, off);
        return -1;
      }
      off += static_cast<std::size_t>(n);
    }
    pending_.clear();
    return 0;
  }

 private:
  int fd_;
  std::string pending_;
};

class FdStream final : public std::ostream {
 public:
  explicit FdStream(int fd) : std::ostream(nullptr), buf_(fd) { rdbuf(&buf_); }
  ~FdStream() override { flush(); }

 private:
  FdStreambuf buf_;
};

}  // namespace version
