// The download writer: what replaces what, and that a failure leaves the target as it
// was with nothing half written beside it.
#include "file_tools/download_fixture.hpp"

#include <linux/fs.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>

#include "common/file_flags.hpp"
#include "support/process_end.hpp"

namespace {

using namespace file_tools;

TEST(DownloadWriter, ReplacesAnExistingFileAndKeepsItsMode) {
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

TEST(DownloadWriter, ZeroBytesWriteAnEmptyFile) {
  ScratchDir dir;
  auto target = dir / "empty.bin";
  write_file(target, "old");
  auto answer = written(server::write_download(target.string(), "unused", pieces({})));
  EXPECT_EQ(answer["bytes"], 0);
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(read_file(target), "");
}

TEST(DownloadWriter, AFailedDownloadLeavesTheOldFileAndNoPartialFile) {
  ScratchDir dir;
  auto target = dir / "keep.bin";
  write_file(target, "precious");
  auto r = server::write_download(target.string(), "unused",
                                  pieces({"partial ", "bytes"}, std::unexpected(McpError{-32603, "connection reset"})));
  EXPECT_EQ(error_text(r), "-32603 connection reset");
  EXPECT_EQ(read_file(target), "precious");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"keep.bin"});

  // A download that fails before any byte creates no file; the directory made for it
  // stays, as `mkdir -p` leaves it.
  r = server::write_download((dir / "new/x.bin").string(), "unused",
                             pieces({}, std::unexpected(McpError{-32603, "not found"})));
  EXPECT_EQ(error_text(r), "-32603 not found");
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"keep.bin", "new"}));
  EXPECT_TRUE(entries(dir / "new").empty());
}

// The file is made before the request, in the folder there then: a folder replaced by
// a file while the download runs fails it at the end, with the system's error, and
// leaves nothing behind.
TEST(DownloadWriter, AFolderGoneWhileTheDownloadRunsFailsItAtTheEnd) {
  ScratchDir dir;
  auto r = server::write_download((dir / "later/x.bin").string(), "unused", [&](const DownloadWrite& write) {
    // The missing parent was made before the request; a file has taken its name since.
    EXPECT_TRUE(fs::is_directory(dir / "later"));
    fs::remove(dir / "later");
    write_file(dir / "later", "file");
    EXPECT_TRUE(write("piece"));
    return std::expected<void, McpError>();
  });
  EXPECT_EQ(error_text(r), "-32603 No such file or directory (os error 2)");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"later"});
  EXPECT_EQ(read_file(dir / "later"), "file");
}

// The unfinished file has no name: nothing appears in the target's directory until the
// download is complete.
TEST(DownloadWriter, TheUnfinishedFileHasNoName) {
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
TEST(DownloadWriter, TheTargetIsCheckedAgainBeforeTheRename) {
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

// An append-only or immutable target (chattr +a, +i) can be neither renamed over nor
// emptied: the download is refused before its request, with the system's text, and the
// file is left as it was.
TEST(DownloadWriter, AnAppendOnlyOrImmutableTargetIsRefusedBeforeTheRequest) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set inode flags";
  for (const auto& c : test_flags::kFixingFlags) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto target = dir / "log.bin";
    write_file(target, "old");
    test_flags::FileFlag flag(target, c.flag);
    if (!flag.set()) GTEST_SKIP() << "no inode flags here";
    bool fetched = false;
    auto r = server::write_download(target.string(), "unused", [&](const DownloadWrite& write) {
      fetched = true;
      return write("new") ? std::expected<void, McpError>() : std::unexpected(McpError{-32603, "stopped"});
    });
    EXPECT_EQ(error_text(r), "-32603 Operation not permitted (os error 1)");
    EXPECT_FALSE(fetched);
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"log.bin"});
  }
}

// An append-only or immutable folder lets no name in it be replaced: a download to a
// new name there is refused before its request, with nothing made (a hidden file made
// for it could never be renamed nor removed), and one to a file there is written in
// place, the same inode, nothing left beside it.
TEST(DownloadWriter, AnAppendOnlyOrImmutableFolderTakesNoNewNameButItsFilesAreWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set inode flags";
  for (const auto& c : test_flags::kFixingFlags) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto target = dir / "log.bin";
    write_file(target, "an old and longer content");
    auto before = node(target);
    test_flags::FileFlag flag(dir.path(), c.flag);
    if (!flag.set()) GTEST_SKIP() << "no inode flags here";

    bool fetched = false;
    auto r = server::write_download((dir / "new.bin").string(), "unused", [&](const DownloadWrite& write) {
      fetched = true;
      return write("new") ? std::expected<void, McpError>() : std::unexpected(McpError{-32603, "stopped"});
    });
    EXPECT_EQ(error_text(r), "-32603 Operation not permitted (os error 1)");
    EXPECT_FALSE(fetched);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"log.bin"});

    auto answer = written(server::write_download(target.string(), "unused", pieces({"new ", "content"})));
    EXPECT_EQ(answer["bytes"], 11);
    EXPECT_EQ(read_file(target), "new content");
    EXPECT_EQ(node(target), before);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"log.bin"});
  }
}

// A replaced file keeps its permission bits, but never its setuid, setgid or sticky
// bit: the new content is not what was trusted with them.
TEST(DownloadWriter, SetuidSetgidAndStickyBitsAreNotCarriedOver) {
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
TEST(DownloadWriter, NamesOfUpTo255Bytes) {
  ScratchDir dir;
  const std::string longest(255, 'n');
  auto answer = written(server::write_download((dir / longest).string(), "unused", pieces({"given"})));
  EXPECT_EQ(answer["filename"], longest);
  EXPECT_EQ(read_file(dir / longest), "given");
  answer = written(server::write_download(std::nullopt, "sub/" + std::string(254, 'd') + "e", pieces({"default"})));
  EXPECT_EQ(answer["path"], (dir / (std::string(254, 'd') + "e")).string());
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{std::string(254, 'd') + "e", longest}));
}

// Once the process is ending no new file gets a name, so none can be left behind: the
// download fails with our text and the target stays as it was. Runs in a child, since
// the end cannot be undone.
TEST(DownloadWriter, NothingIsPutInPlaceOnceTheProcessIsEnding) {
  EXPECT_EXIT(
      {
        std::string seen;
        {
          ScratchDir dir;
          auto target = dir / "t.bin";
          write_file(target, "old");
          support::process_end::finish_now();
          auto r = server::write_download(target.string(), "unused", pieces({"new"}));
          seen = error_text(r) + ", " + read_file(target) + ", " + std::to_string(entries(dir.path()).size());
        }
        std::fprintf(stderr, "%s", seen.c_str());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "-32603 the process is ending, old, 1");
}

}  // namespace
