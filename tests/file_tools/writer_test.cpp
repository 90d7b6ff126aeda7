// The download writer: where the file lands, what replaces what, and that a failure
// leaves the target as it was with nothing half written beside it.
#include "file_tools/fixture.hpp"

#include <sys/stat.h>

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
      {(dir / "adir").string(), "Is a directory (os error 21)"},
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
