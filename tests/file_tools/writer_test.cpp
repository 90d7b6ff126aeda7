// The download writer: where the file lands, what replaces what, and that a failure
// leaves the target as it was with nothing half written beside it.
#include "file_tools/fixture.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include "server/download.hpp"

namespace {

using namespace file_tools;
using server::DownloadWrite;
using server::McpError;

// A fetch that hands over the pieces in order, then answers `outcome`.
server::DownloadFetch pieces(std::vector<std::string> parts, std::expected<void, McpError> outcome = {}) {
  return [parts, outcome](const DownloadWrite& write) -> std::expected<void, McpError> {
    for (const auto& p : parts)
      if (!write(p)) return std::unexpected(McpError{-32603, "transfer aborted"});
    return outcome;
  };
}

json written(const server::ToolResult& r) {
  EXPECT_TRUE(r.has_value()) << error_text(r);
  return r ? json::parse(*r) : json();
}

TEST(WriteDownload, DefaultNameLandsInTheTemporaryDirectory) {
  ScratchDir dir;
  struct Case {
    std::string default_name, file;
  } cases[] = {{"v1.0.0.zip", "v1.0.0.zip"}, {"a/b.txt", "b.txt"}, {"../../x.bin", "x.bin"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.default_name);
    auto r = server::write_download(std::nullopt, c.default_name, pieces({"he", "llo"}));
    ASSERT_TRUE(r.has_value()) << error_text(r);
    // Keys in this order, pretty with two spaces.
    std::string path = (dir / c.file).string();
    EXPECT_EQ(*r, "{\n  \"bytes\": 5,\n  \"filename\": \"" + c.file + "\",\n  \"path\": \"" + path + "\"\n}");
    EXPECT_EQ(read_file(dir / c.file), "hello");
  }
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"b.txt", "v1.0.0.zip", "x.bin"}));
}

TEST(WriteDownload, CreatesMissingParentDirectories) {
  ScratchDir dir;
  auto target = dir / "out/sub/file.bin";
  auto answer = written(server::write_download(target.string(), "unused", pieces({"x"})));
  EXPECT_EQ(answer, (json{{"bytes", 1}, {"filename", "file.bin"}, {"path", target.string()}}));
  EXPECT_EQ(read_file(target), "x");
}

TEST(WriteDownload, ReplacesAnExistingFileAndKeepsItsMode) {
  ScratchDir dir;
  auto target = dir / "existing.bin";
  write_file(target, "an old and longer content");
  ::chmod(target.c_str(), 0640);
  auto answer = written(server::write_download(target.string(), "unused", pieces({"new"})));
  EXPECT_EQ(answer["bytes"], 3);
  EXPECT_EQ(read_file(target), "new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"existing.bin"});
}

TEST(WriteDownload, ZeroBytesWriteAnEmptyFile) {
  ScratchDir dir;
  auto target = dir / "empty.bin";
  write_file(target, "old");
  auto answer = written(server::write_download(target.string(), "unused", pieces({})));
  EXPECT_EQ(answer["bytes"], 0);
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(read_file(target), "");
}

TEST(WriteDownload, AFailedDownloadLeavesTheOldFileAndNoPartialFile) {
  ScratchDir dir;
  auto target = dir / "keep.bin";
  write_file(target, "precious");
  auto r = server::write_download(target.string(), "unused",
                                  pieces({"partial ", "bytes"}, std::unexpected(McpError{-32603, "connection reset"})));
  EXPECT_EQ(error_text(r), "-32603 connection reset");
  EXPECT_EQ(read_file(target), "precious");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"keep.bin"});

  // A download that fails before any byte creates nothing, directories included.
  r = server::write_download((dir / "new/x.bin").string(), "unused",
                             pieces({}, std::unexpected(McpError{-32603, "not found"})));
  EXPECT_EQ(error_text(r), "-32603 not found");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"keep.bin"});
}

TEST(WriteDownload, FileSystemFailuresAreInternalErrors) {
  ScratchDir dir;
  write_file(dir / "plain", "file");
  fs::create_directory(dir / "adir");
  struct Case {
    std::string dest, message;
  } cases[] = {
      {(dir / "plain/below.bin").string(), "Not a directory (os error 20)"},
      {"", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    auto r = server::write_download(c.dest, "unused", pieces({"abc"}));
    EXPECT_EQ(error_text(r), "-32603 " + c.message);
  }
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"adir", "plain"}));
  EXPECT_TRUE(fs::is_empty(dir / "adir"));
}

TEST(WriteDownload, AFileThatCannotBeMadeStopsTheTransfer) {
  ScratchDir dir;
  write_file(dir / "plain", "file");
  int pieces_taken = 0;
  auto r = server::write_download((dir / "plain/x.bin").string(), "unused", [&](const DownloadWrite& write) {
    while (pieces_taken < 3 && write("piece")) ++pieces_taken;
    return std::expected<void, McpError>(std::unexpected(McpError{-32603, "aborted by the writer"}));
  });
  // The file's own error is the cause, not the aborted transfer.
  EXPECT_EQ(error_text(r), "-32603 Not a directory (os error 20)");
  EXPECT_EQ(pieces_taken, 0);
}

// A socket bound at `path` (closed again: the node stays).
void make_socket(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  ::close(fd);
}

// What lstat sees at a path: type and inode, to tell that it was left as it was.
std::pair<mode_t, ino_t> node(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {0, 0};
  return {st.st_mode & S_IFMT, st.st_ino};
}

// A target that exists and is neither a regular file nor a symbolic link, or a path
// that names no file, is refused by every download tool before any request, and left
// as it was.
TEST(WriteDownload, SpecialTargetsAreRefusedBeforeAnyRequest) {
  ScratchDir dir;
  fs::create_directory(dir / "adir");
  write_file(dir / "adir/inside", "x");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  make_socket(dir / "sock");
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  }

  const std::string refused = "-32603 cannot write the download to ";
  struct Case {
    fs::path dest;
    std::string why;
  };
  std::vector<Case> cases = {
      {dir / "adir", "it is a directory, and only a regular file is replaced"},
      {dir / "fifo", "it is a FIFO, and only a regular file is replaced"},
      {dir / "sock", "it is a socket, and only a regular file is replaced"},
      {dir / "new/", "the path names a directory, not a file"},
      {dir / "new/.", "the path names a directory, not a file"},
      {dir / "new/..", "the path names a directory, not a file"},
      {dir / std::string("fifo\0name", 9), "a path cannot hold a NUL byte"},
  };
  if (root) cases.push_back({dir / "null", "it is a character device, and only a regular file is replaced"});
  const json tools[] = {
      {{"name", "download_issue_attachment"}, {"args", {{"index", 7}, {"asset_id", 42}}}},
      {{"name", "download_release_attachment"}, {"args", {{"release_id", 1}, {"asset_id", 2}}}},
      {{"name", "get_release_archive"}, {"args", {{"archive", "v1.zip"}}}},
  };
  auto before = entries(dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest.string());
    auto was = node(c.dest);
    for (const auto& tool : tools) {
      Harness h;
      json args = tool["args"];
      args.update({{"owner", "o"}, {"repo", "r"}, {"dest_path", c.dest.string()}});
      EXPECT_EQ(error_text(h.call(tool["name"].get<std::string>(), args)), refused + c.dest.string() + ": " + c.why)
          << tool["name"];
      EXPECT_TRUE(h.forge.requests().empty());
    }
    // The writer itself refuses before its fetch runs.
    bool fetched = false;
    auto r = server::write_download(c.dest.string(), "unused", [&](const DownloadWrite&) {
      fetched = true;
      return std::expected<void, McpError>();
    });
    EXPECT_EQ(error_text(r), refused + c.dest.string() + ": " + c.why);
    EXPECT_FALSE(fetched);
    EXPECT_EQ(node(c.dest), was);
  }
  EXPECT_EQ(entries(dir.path()), before);
  EXPECT_EQ(entries(dir / "adir"), std::vector<std::string>{"inside"});

  // Without `dest_path`, a special file in the temporary directory under the default
  // name is refused the same way.
  auto r = server::write_download(std::nullopt, "fifo", pieces({"x"}));
  EXPECT_EQ(error_text(r), refused + (dir / "fifo").string() + ": it is a FIFO, and only a regular file is replaced");

  // A symbolic link is not refused: the link itself is replaced, not what it points to.
  fs::create_symlink(dir / "fifo", dir / "link");
  auto answer = written(server::write_download((dir / "link").string(), "unused", pieces({"data"})));
  EXPECT_EQ(answer["bytes"], 4);
  EXPECT_EQ(node(dir / "link").first, S_IFREG);
  EXPECT_EQ(node(dir / "fifo").first, S_IFIFO);
}

// The new file's name fits the file system whatever the target's own name is, up to
// the longest name a directory holds.
TEST(WriteDownload, NamesOfUpTo255Bytes) {
  ScratchDir dir;
  const std::string longest(255, 'n');
  auto answer = written(server::write_download((dir / longest).string(), "unused", pieces({"given"})));
  EXPECT_EQ(answer["filename"], longest);
  EXPECT_EQ(read_file(dir / longest), "given");
  answer = written(server::write_download(std::nullopt, "sub/" + std::string(254, 'd') + "e", pieces({"default"})));
  EXPECT_EQ(answer["path"], (dir / (std::string(254, 'd') + "e")).string());
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{std::string(254, 'd') + "e", longest}));
}

TEST(LastComponent, SkipsEmptyAndDotComponents) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> last;
  } cases[] = {{"v1.0.0.zip", "v1.0.0.zip"}, {"refs/v1.zip", "v1.zip"}, {"x.zip/", "x.zip"},
               {"x.zip/.", "x.zip"},         {"a/..", std::nullopt},   {"", std::nullopt},
               {"/", std::nullopt},          {".", std::nullopt},      {"/data/out/app.tar.gz", "app.tar.gz"}};
  for (const auto& c : cases) EXPECT_EQ(server::last_component(c.text), c.last) << c.text;
}

}  // namespace
