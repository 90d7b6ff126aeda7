// keys.json's path resolved by a walk of descriptors, against what the kernel resolves.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pallo-client/src/keys_resolve.hpp"
#include "pallo_client/temp_home.hpp"
#include "support/file_id.hpp"
#include "support/os_error.hpp"
#include "tests/common/child.hpp"
#include "tests/common/sandbox.hpp"

namespace {

using test_support::TempHome;

// keys.json's path is resolved as the kernel resolves it: file() names the file that
// stat() reaches, or the resolve fails as stat() does: "//", links to folders, a
// folder link's "..", relative paths and link targets, a missing folder, a trailing
// slash after a file, a way that ends at a folder (which is no keys.json: "Is a
// directory", never "missing"), a link to itself, and the limit of 40 links. The same where the
// system has no openat2 (an older kernel, a container's filter), and the way is walked
// part by part.
TEST(KeysJsonResolve, ReachesWhatTheKernelReaches) {
  namespace fs = std::filesystem;
  TempHome home;
  const fs::path root = fs::canonical(home.root());
  fs::create_directories(root / "a/b");
  fs::create_directories(root / "elsewhere/deep");
  TempHome::write(root / "a/b/keys.json", "{}");
  TempHome::write(root / "elsewhere/keys.json", "{}");
  TempHome::write(root / "file", "{}");
  fs::create_symlink("b", root / "a/link");
  fs::create_symlink("../a/b/keys.json", root / "a/up");
  fs::create_symlink(root / "elsewhere/deep", root / "a/b/deep");
  fs::create_symlink("self", root / "self");
  fs::create_symlink("/", root / "to-root");
  for (int i = 0; i < 41; ++i) fs::create_symlink("c" + std::to_string(i + 1), root / ("c" + std::to_string(i)));
  TempHome::write(root / "c40", "{}");
  const fs::path cwd = fs::current_path();
  fs::current_path(root / "a/b");
  const std::string r = root.string();
  // The first way resolved otherwise than stat() resolves it, or "".
  auto mismatch = [&]() -> std::string {
    for (const std::string& path : std::vector<std::string>{
             r + "/a/b/keys.json", r + "//a///b/./keys.json", r + "/a/link/keys.json", r + "/a/link/../b/keys.json",
             r + "/a/b/deep/../keys.json", r + "/a/up", "../b/keys.json", "../../a/link/keys.json", "keys.json",
             r + "/a/missing/keys.json", r + "/file/", r + "/file/.", r + "/self", r + "/c1", r + "/c0", r + "/a/",
             r + "/a/b/..", ".", "..", r + "/to-root", r + "/a/link/"}) {
      struct stat kernel {};
      const int err = ::stat(path.c_str(), &kernel) == 0 ? 0 : errno;
      pallo_client::keys::ResolvedPath keys(path);
      auto resolved = keys.resolve();
      if (err != 0 && err != ENOENT) {
        if (resolved || resolved.error().message() != support::os_error_text(err))
          return path + ": resolved, or failed otherwise than with " + support::os_error_text(err);
        continue;
      }
      if (!resolved) return path + ": " + resolved.error().message();
      if (!keys.file().is_absolute()) return path + ": " + keys.file().string() + " is relative";
      auto opened = keys.open(O_RDONLY);
      if (err == ENOENT) {
        if (opened.err != ENOENT || keys.file() != root / "a/missing/keys.json")
          return path + ": not missing at " + keys.file().string();
        continue;
      }
      if (support::FileId::of(opened.st) != support::FileId::of(kernel)) return path + ": another file";
      if (S_ISDIR(kernel.st_mode)) {
        if (opened.err != EISDIR) return path + ": a folder, opened otherwise than with EISDIR";
        continue;
      }
      if (!opened.fd) return path + ": not opened: " + support::os_error_text(opened.err);
      std::error_code ec;
      if (fs::canonical(keys.file(), ec) != keys.file()) return path + ": a link left in " + keys.file().string();
    }
    return "";
  };
  EXPECT_EQ(mismatch(), "");
  auto walked = test_child::run([&] {
    if (!test_sandbox::refuse_syscall(SYS_openat2, ENOSYS)) return 126;
    const std::string found = mismatch();
    std::fputs(found.c_str(), stdout);
    return found.empty() ? 0 : 1;
  });
  if (walked.exited_with(126)) GTEST_SKIP() << "cannot refuse openat2 here";
  EXPECT_TRUE(walked.exited_with(0)) << walked.how() << ": " << walked.message;
  fs::current_path(cwd);
}

}  // namespace
