#include "server/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "pallo-client/src/keys.hpp"
#include "server/rivozud_server.hpp"
#include "support/utf8.hpp"

namespace server {
namespace {

namespace fs = std::filesystem;
using pallo_client::keys::os_error_text;

constexpr std::string_view kDestPathOverHttp =
    "`dest_path` names a file on the server's filesystem and is refused over the HTTP transport; omit "
    "`dest_path` to have the download written to a temporary file on the server";

fs::path temp_dir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? fs::path(t) : fs::path("/tmp");
}

// 0666 less the process's umask, read without changing it (umask() would race with
// other threads creating files).
mode_t new_file_mode() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Umask:")) return 0666 & ~static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  return 0644;
}

// The download's new file beside its target: created exclusively (never through a
// link planted under its name), owner-only until complete, then given the target's
// mode, flushed to disk and renamed over the target. Removed unless committed.
class PartFile {
 public:
  explicit PartFile(fs::path target) : target_(std::move(target)) {}
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() { abandon(); }

  bool write(std::string_view piece) {
    if (error_ || (fd_ < 0 && !open())) return false;
    while (!piece.empty()) {
      ssize_t n = ::write(fd_, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(errno);
      piece.remove_prefix(static_cast<std::size_t>(n));
      bytes_ += static_cast<std::uint64_t>(n);
    }
    // Start writing back what has arrived while the rest comes in, so the final fsync
    // does not flush the whole download at once.
    if (bytes_ - flushed_ >= kWritebackStep) {
      ::sync_file_range(fd_, static_cast<off_t>(flushed_), static_cast<off_t>(bytes_ - flushed_),
                        SYNC_FILE_RANGE_WRITE);
      flushed_ = bytes_;
    }
    return true;
  }

  bool commit() {
    if (error_ || (fd_ < 0 && !open())) return false;
    if (::fchmod(fd_, mode_) != 0 || ::fsync(fd_) != 0) return fail(errno);
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail(errno);
    if (::rename(part_.c_str(), target_.c_str()) != 0) return fail(errno);
    part_.clear();
    // The rename itself reaches the disk with the directory.
    if (int dir = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
    return true;
  }

  const std::optional<std::string>& error() const { return error_; }
  std::uint64_t bytes() const { return bytes_; }

 private:
  bool open() {
    fs::path parent = target_.parent_path();
    if (!parent.empty()) {
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec) return fail(ec.value());
    }
    dir_ = parent.empty() ? fs::path(".") : parent;
    // A replaced file keeps its mode; a new one gets the usual mode of new files.
    struct stat st {};
    mode_ = ::stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? (st.st_mode & 07777) : new_file_mode();
    std::random_device rd;
    for (int attempt = 0; attempt < 16; ++attempt) {
      auto name = fmt::format(".{}.{:08x}.part", target_.filename().string(), rd());
      fs::path candidate = dir_ / name;
      fd_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd_ >= 0) {
        part_ = std::move(candidate);
        return true;
      }
      if (errno != EEXIST) break;
    }
    return fail(errno);
  }

  bool fail(int err) {
    if (!error_) error_ = os_error_text(err);
    abandon();
    return false;
  }

  void abandon() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!part_.empty()) ::unlink(part_.c_str());
    part_.clear();
  }

  fs::path target_;
  fs::path dir_;
  fs::path part_;  // the new file while it exists
  int fd_ = -1;
  mode_t mode_ = 0600;
  std::uint64_t bytes_ = 0;
  std::uint64_t flushed_ = 0;  // bytes handed to writeback
  static constexpr std::uint64_t kWritebackStep = 8u << 20;
  std::optional<std::string> error_;
};

}  // namespace

std::optional<std::string_view> last_component(std::string_view path) {
  std::optional<std::string_view> last;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (last == "..") return std::nullopt;
  return last;
}

std::expected<void, McpError> check_dest_path(const RivozudServer& s, const std::optional<std::string>& dest_path) {
  if (dest_path && !s.local_files()) return std::unexpected(invalid_request(std::string(kDestPathOverHttp)));
  return {};
}

ToolResult write_download(const std::optional<std::string>& dest_path, std::string_view default_name,
                          const DownloadFetch& fetch) {
  // Only the final component of the default name: a name taken from forge data never
  // places the file outside the temporary directory.
  std::string_view plain = default_name.substr(default_name.rfind('/') + 1);
  fs::path target = dest_path ? fs::path(*dest_path) : temp_dir() / fs::path(std::string(plain));

  PartFile file(target);
  auto fetched = fetch([&file](std::string_view piece) { return file.write(piece); });
  // A file that failed stopped the transfer: its error is the cause.
  if (file.error()) return std::unexpected(internal(*file.error()));
  if (!fetched) return std::unexpected(fetched.error());
  if (!file.commit()) return std::unexpected(internal(*file.error()));

  std::string text = target.string();
  auto name = last_component(text);
  std::string filename = name && support::utf8::valid(*name) ? std::string(*name) : std::string(default_name);
  return json(nlohmann::json{{"bytes", file.bytes()}, {"filename", filename}, {"path", support::utf8::lossy(text)}});
}

}  // namespace server
