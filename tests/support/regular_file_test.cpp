// Reading a regular file whole: anything else at the path is refused without blocking,
// and the caller's limit holds.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "support/regular_file.hpp"

namespace {

namespace fs = std::filesystem;
using Kind = support::RegularFileFault::Kind;

struct ScratchDir {
  fs::path path;
  ScratchDir() {
    char tmpl[] = "/tmp/regular-file-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~ScratchDir() { fs::remove_all(path); }
  fs::path write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path / name, std::ios::binary) << bytes;
    return path / name;
  }
};

TEST(ReadRegularFile, ReadsARegularFileWholeThroughLinks) {
  ScratchDir dir;
  std::string bytes("a\0b\n", 4);
  bytes += std::string(200000, 'x');  // several reads
  auto file = dir.write("data", bytes);
  fs::create_symlink(file, dir.path / "link");
  for (const auto& p : {file, dir.path / "link"}) {
    auto read = support::read_regular_file(p);
    ASSERT_TRUE(read) << p;
    EXPECT_EQ(*read, bytes);
  }
  auto empty = support::read_regular_file(dir.write("empty", ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

TEST(ReadRegularFile, RefusesWhatIsNotARegularFile) {
  ScratchDir dir;
  ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir.path / "sub");
  fs::create_symlink("/dev/zero", dir.path / "zero");
  struct Case {
    fs::path path;
    Kind kind;
    int os_error;
  } cases[] = {
      {dir.path / "missing", Kind::System, ENOENT},
      {dir.path / "sub", Kind::System, EISDIR},
      {dir.path / "fifo", Kind::NotRegular, 0},  // no writer: opening would block
      {dir.path / "zero", Kind::NotRegular, 0},  // a device: the read would never end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto read = support::read_regular_file(c.path, 1024);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, c.kind);
    EXPECT_EQ(read.error().os_error, c.os_error);
  }
}

TEST(ReadRegularFile, HoldsTheFileToTheLimit) {
  ScratchDir dir;
  auto at_limit = support::read_regular_file(dir.write("ten", "0123456789"), 10);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(*at_limit, "0123456789");

  auto over = support::read_regular_file(dir.write("eleven", "0123456789A"), 10);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, Kind::TooLarge);

  // A proc file says it holds 0 bytes: the limit holds while it is read.
  auto growing = support::read_regular_file("/proc/self/maps", 16);
  ASSERT_FALSE(growing);
  EXPECT_EQ(growing.error().kind, Kind::TooLarge);
}

}  // namespace
