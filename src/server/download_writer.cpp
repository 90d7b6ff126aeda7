// Writing a download's bytes through the one replacement route of the server's files.
#include "server/download_writer.hpp"

#include <fcntl.h>

#include <utility>

#include "server/download_target.hpp"
#include "support/umask.hpp"

namespace server {
namespace {

// Writeback is started every this many bytes, so that the final fsync does not flush
// the whole download at once.
constexpr std::uint64_t kWritebackStep = 8u << 20;

}  // namespace

bool PartFile::prepare() {
  // A new file gets 0666 less the umask the process started with.
  auto file = support::Replacement::prepare(target_, {.new_mode = 0666 & ~support::process_umask(), .in_place = {.lock = true}});
  if (!file) return fail(file.error());
  file_.emplace(std::move(*file));
  return true;
}

bool PartFile::write(std::string_view piece) {
  if (!file_) return refuse("the download file was not prepared");  // keeps an earlier error
  if (auto written = file_->write(piece); !written) return fail(written.error());
  // Start writing back what has arrived while the rest comes in.
  std::uint64_t bytes = file_->bytes();
  if (bytes - flushed_ >= kWritebackStep) {
    ::sync_file_range(file_->fd(), static_cast<off_t>(flushed_), static_cast<off_t>(bytes - flushed_),
                      SYNC_FILE_RANGE_WRITE);
    flushed_ = bytes;
  }
  return true;
}

bool PartFile::commit() {
  if (!file_) return refuse("the download file was not prepared");  // keeps an earlier error
  if (auto committed = file_->commit(); !committed) return fail(committed.error());
  bytes_ = file_->bytes();
  file_.reset();
  return true;
}

bool PartFile::fail(const support::ReplaceError& why) { return refuse(refusal_text(target_.string(), why)); }

bool PartFile::refuse(std::string why) {
  if (!error_) error_ = std::move(why);
  if (file_) bytes_ = file_->bytes();
  file_.reset();  // an uncommitted new file is removed; a target held in place let go
  return false;
}

}  // namespace server
