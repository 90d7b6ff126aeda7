// The download writer: where the file lands, what replaces what, and that a failure
// leaves the target as it was with nothing half written beside it.
#include "file_tools/fixture.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>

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

// A target whose file cannot be made fails while the download runs: the file's own
// error is the cause, and the transfer stops at the first piece.
TEST(WriteDownload, AFileThatCannotBeMadeStopsTheTransfer) {
  ScratchDir dir;
  int pieces_taken = 0;
  auto r = server::write_download((dir / "later/x.bin").string(), "unused", [&](const DownloadWrite& write) {
    // The missing parent was made before the request; a file has taken its name since.
    EXPECT_TRUE(fs::is_directory(dir / "later"));
    fs::remove(dir / "later");
    write_file(dir / "later", "file");
    while (pieces_taken < 3 && write("piece")) ++pieces_taken;
    return std::expected<void, McpError>(std::unexpected(McpError{-32603, "aborted by the writer"}));
  });
  EXPECT_EQ(error_text(r), "-32603 Not a directory (os error 20)");
  EXPECT_EQ(pieces_taken, 0);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"later"});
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

// A target that cannot be written is refused by every download tool before any
// request, with the file system's own text (a FIFO, a device, a socket or a NUL byte
// with a text of ours), and nothing is made or changed.
TEST(WriteDownload, UnwritableTargetsAreRefusedBeforeAnyRequest) {
  ScratchDir dir;
  fs::create_directory(dir / "adir");
  write_file(dir / "adir/inside", "x");
  write_file(dir / "plain", "file");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  make_socket(dir / "sock");
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  }

  const std::string enoent = "No such file or directory (os error 2)";
  const std::string enotdir = "Not a directory (os error 20)";
  const std::string eisdir = "Is a directory (os error 21)";
  const std::string toolong = "File name too long (os error 36)";
  auto ours = [](const fs::path& p, std::string_view why) {
    return "cannot write the download to " + p.string() + ": " + std::string(why);
  };
  const std::string long_name(256, 'n');
  struct Case {
    std::string dest, message;
  };
  std::vector<Case> cases = {
      {"", enoent},
      {(dir / "adir").string(), eisdir},
      {(dir / "adir/").string(), eisdir},
      {(dir / "new/").string(), eisdir},
      {(dir / "new/.").string(), eisdir},
      {(dir / "new/..").string(), eisdir},
      {(dir / "plain/").string(), enotdir},
      {(dir / "plain/below.bin").string(), enotdir},
      {(dir / "plain/sub/below.bin").string(), enotdir},
      {(dir / "dangling/x.bin").string(), enoent},
      {(dir / "dangling/sub/x.bin").string(), enoent},
      {(dir / long_name).string(), toolong},
      {(dir / "new/sub" / long_name).string(), toolong},
      {(dir / (long_name + "/x.bin")).string(), toolong},
      {(dir / "fifo").string(), ours(dir / "fifo", "it is a FIFO, and only a regular file is replaced")},
      {(dir / "sock").string(), ours(dir / "sock", "it is a socket, and only a regular file is replaced")},
      {(dir / "fifo").string() + std::string("\0name", 5),
       ours(fs::path((dir / "fifo").string() + std::string("\0name", 5)), "a path cannot hold a NUL byte")},
  };
  if (root) {
    cases.push_back({(dir / "null").string(),
                     ours(dir / "null", "it is a character device, and only a regular file is replaced")});
    // /proc lets root pass the access check but makes no directory: the parents are
    // made, and fail, before the request.
    cases.push_back({"/proc/kestrune-missing/sub/x.bin", enoent});
  }
  const json tools[] = {
      {{"name", "download_issue_attachment"}, {"args", {{"index", 7}, {"asset_id", 42}}}},
      {{"name", "download_release_attachment"}, {"args", {{"release_id", 1}, {"asset_id", 2}}}},
      {{"name", "get_release_archive"}, {"args", {{"archive", "v1.zip"}}}},
  };
  auto before = entries(dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    auto was = node(c.dest);
    for (const auto& tool : tools) {
      Harness h;
      json args = tool["args"];
      args.update({{"owner", "o"}, {"repo", "r"}, {"dest_path", c.dest}});
      EXPECT_EQ(error_text(h.call(tool["name"].get<std::string>(), args)), "-32603 " + c.message) << tool["name"];
      EXPECT_TRUE(h.forge.requests().empty()) << tool["name"];
    }
    // The writer itself refuses before its fetch runs.
    bool fetched = false;
    auto r = server::write_download(c.dest, "unused", [&](const DownloadWrite&) {
      fetched = true;
      return std::expected<void, McpError>();
    });
    EXPECT_EQ(error_text(r), "-32603 " + c.message);
    EXPECT_FALSE(fetched);
    EXPECT_EQ(node(c.dest), was);
  }
  EXPECT_EQ(entries(dir.path()), before);
  EXPECT_EQ(entries(dir / "adir"), std::vector<std::string>{"inside"});

  // Without `dest_path`, a special file in the temporary directory under the default
  // name is refused the same way.
  auto r = server::write_download(std::nullopt, "fifo", pieces({"x"}));
  EXPECT_EQ(error_text(r), "-32603 " + ours(dir / "fifo", "it is a FIFO, and only a regular file is replaced"));

  // A symbolic link is not refused: the link itself is replaced, not what it points to.
  fs::create_symlink(dir / "fifo", dir / "link");
  auto answer = written(server::write_download((dir / "link").string(), "unused", pieces({"data"})));
  EXPECT_EQ(answer["bytes"], 4);
  EXPECT_EQ(node(dir / "link").first, S_IFREG);
  EXPECT_EQ(node(dir / "fifo").first, S_IFIFO);
}

// The unfinished file has no name: nothing appears in the target's directory until the
// download is complete.
TEST(WriteDownload, TheUnfinishedFileHasNoName) {
  ScratchDir dir;
  auto target = dir / "t.bin";
  write_file(target, "old");
  std::vector<std::string> seen;
  auto answer = written(server::write_download(target.string(), "unused", [&](const DownloadWrite& write) {
    EXPECT_TRUE(write("first "));
    seen = entries(dir.path());
    EXPECT_TRUE(write("second"));
    return std::expected<void, McpError>();
  }));
  EXPECT_EQ(answer["bytes"], 12);
  EXPECT_EQ(seen, std::vector<std::string>{"t.bin"});
  EXPECT_EQ(read_file(target), "first second");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"t.bin"});
}

// What took the target's place while the download ran is checked again before the
// rename: a FIFO, a socket or a directory there is not replaced, and the download's
// file is gone.
TEST(WriteDownload, TheTargetIsCheckedAgainBeforeTheRename) {
  ScratchDir dir;
  auto target = dir / "t.bin";
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string message;
  } cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0); },
       "cannot write the download to " + target.string() + ": it is a FIFO, and only a regular file is replaced"},
      {"socket", [&] { make_socket(target); },
       "cannot write the download to " + target.string() + ": it is a socket, and only a regular file is replaced"},
      {"directory", [&] { fs::create_directory(target); }, "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = server::write_download(target.string(), "unused", [&](const DownloadWrite& write) {
      EXPECT_TRUE(write("bytes"));
      c.make();
      return std::expected<void, McpError>();
    });
    EXPECT_EQ(error_text(r), "-32603 " + c.message);
    auto was = node(target).first;
    EXPECT_NE(was, S_IFREG);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"t.bin"});
    fs::remove(target);
  }
}

// A replaced file keeps its permission bits, but never its setuid, setgid or sticky
// bit: the new content is not what was trusted with them.
TEST(WriteDownload, SetuidSetgidAndStickyBitsAreNotCarriedOver) {
  ScratchDir dir;
  auto target = dir / "tool";
  for (mode_t mode : {04755, 02750, 01700, 07777}) {
    SCOPED_TRACE(mode);
    write_file(target, "trusted");
    ASSERT_EQ(::chmod(target.c_str(), mode), 0);
    written(server::write_download(target.string(), "unused", pieces({"downloaded"})));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode & 0777);
    EXPECT_EQ(read_file(target), "downloaded");
  }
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
