// A throw-away home directory for tests that read or write the per-user files:
// HOME points at it, the XDG variables are unset; everything is restored afterwards.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "pallo-client/src/keys_lock.hpp"
#include "support/unique_fd.hpp"

namespace test_support {

class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrune-home-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    root_ = ::mkdtemp(buf.data());
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
      const char* v = std::getenv(name);
      saved_.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    }
    ::setenv("HOME", root_.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ~TempHome() {
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data_dir() const { return root_ / ".local/share/pallomere"; }
  std::filesystem::path keys_file() const { return data_dir() / "keys.json"; }
  std::filesystem::path config_dir() const { return root_ / ".config/pallomere"; }

  static void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Whether something else holds the lock of `folder` (flock) now: a renewal does
  // from the start of its wait for the lock on keys.json.
  static bool folder_held(const std::filesystem::path& folder) {
    support::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
  }
  // Waits up to 10 s until folder_held(folder): whether it is.
  static bool wait_until_folder_held(const std::filesystem::path& folder) {
    for (int i = 0; i < 10000 && !folder_held(folder); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return folder_held(folder);
  }

  // Whether something else holds the renewal lock on `keys` now.
  static bool renewal_lock_held(const std::filesystem::path& keys) {
    support::UniqueFd fd(::open(keys.c_str(), O_RDWR | O_CLOEXEC));
    struct flock lock = renewal_byte(F_WRLCK);
    return fd && ::fcntl(fd.get(), F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  }

  // The renewal lock on `keys`, taken as another program would: released when the
  // returned descriptor closes; an invalid one when it could not be taken.
  static support::UniqueFd hold_renewal_lock(const std::filesystem::path& keys) {
    support::UniqueFd fd(::open(keys.c_str(), O_RDWR | O_CLOEXEC));
    struct flock lock = renewal_byte(F_WRLCK);
    if (fd && ::fcntl(fd.get(), F_OFD_SETLK, &lock) != 0) fd.reset();
    return fd;
  }

 private:
  static struct flock renewal_byte(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = pallo_client::keys::kRenewalLockByte;
    lock.l_len = 1;
    return lock;
  }

  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Writes a text that is no keys.json yet into `file`, changed every 10 ms until the
// scope ends: another program's save under way for as long as that. The file holds such
// a text once it is made.
struct ChangingFile {
  std::atomic<bool> stop = false;
  std::latch written{1};
  std::thread writer;
  explicit ChangingFile(std::filesystem::path file)
      : writer([this, file = std::move(file)] {
          for (int i = 0; !stop; ++i) {
            TempHome::write(file, i % 2 ? "{" : "");
            if (i == 0) written.count_down();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {
    written.wait();
  }
  ~ChangingFile() {
    stop = true;
    writer.join();
  }
};

}  // namespace test_support
