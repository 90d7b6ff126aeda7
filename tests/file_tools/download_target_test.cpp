// The checks before any request: a target the download cannot write is refused with
// nothing made or fetched, and missing parents are made for one it can.
#include "file_tools/download_fixture.hpp"
#include "server/download_target.hpp"
#include "support/os_error.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <future>
#include <latch>
#include <thread>

namespace {

using namespace file_tools;

TEST(DownloadTarget, CreatesMissingParentDirectories) {
  ScratchDir dir;
  auto target = dir / "out/sub/file.bin";
  auto answer = written(server::write_download(target.string(), "unused", pieces({"x"})));
  EXPECT_EQ(answer, (json{{"bytes", 1}, {"filename", "file.bin"}, {"path", target.string()}}));
  EXPECT_EQ(read_file(target), "x");
}

// A folder made for a download stays when that download fails: another download may be
// writing into it (its unnamed file keeps no folder from looking empty).
TEST(DownloadTarget, AFolderMadeForAFailedDownloadStaysForTheOthers) {
  ScratchDir dir;
  std::promise<void> second_writing;
  std::promise<void> first_failed;
  auto second = std::async(std::launch::async, [&] {
    // Waits for the first download to have made the folder.
    while (!fs::exists(dir / "new")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return server::write_download((dir / "new/b.bin").string(), "unused", [&](const DownloadWrite& write) {
      bool ok = write("half ");
      second_writing.set_value();
      first_failed.get_future().wait();
      return ok && write("whole") ? std::expected<void, McpError>() : std::unexpected(McpError{-32603, "stopped"});
    });
  });
  auto first = server::write_download((dir / "new/a.bin").string(), "unused", [&](const DownloadWrite&) {
    second_writing.get_future().wait();
    return std::expected<void, McpError>(std::unexpected(McpError{-32603, "not found"}));
  });
  first_failed.set_value();
  EXPECT_EQ(error_text(first), "-32603 not found");
  EXPECT_EQ(written(second.get())["bytes"], 10);
  EXPECT_EQ(read_file(dir / "new/b.bin"), "half whole");
  EXPECT_EQ(entries(dir / "new"), std::vector<std::string>{"b.bin"});
}

// Downloads sent together into one new nested folder all pass the checks: a folder that
// another of them made between two looks is a folder, not a dangling link.
TEST(DownloadTarget, DownloadsSentTogetherIntoOneNewFolderAllGoThrough) {
  ScratchDir dir;
  constexpr int kRounds = 60, kTogether = 10;
  for (int round = 0; round < kRounds; ++round) {
    const fs::path folder = dir / ("new" + std::to_string(round)) / "a/b";
    std::latch start(kTogether);
    std::vector<std::future<std::string>> outcomes;
    for (int i = 0; i < kTogether; ++i)
      outcomes.push_back(std::async(std::launch::async, [&, i]() -> std::string {
        std::string target = (folder / ("f" + std::to_string(i))).string();
        start.arrive_and_wait();
        if (auto ok = server::check_target(target); !ok) return ok.error().message;
        if (int err = server::make_parent_directories(folder.string())) return support::os_error_text(err);
        return "";
      }));
    for (auto& o : outcomes) EXPECT_EQ(o.get(), "") << folder;
    if (HasFailure()) break;
  }
}

// A target that cannot be written is refused by every download tool before any
// request, with the file system's own text (a FIFO, a device, a socket or a NUL byte
// with a text of ours), and nothing is made or changed.
TEST(DownloadTarget, UnwritableTargetsAreRefusedBeforeAnyRequest) {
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

}  // namespace
