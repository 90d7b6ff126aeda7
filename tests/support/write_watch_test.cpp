// The kernel's notice of writes to an open file: what another program does to the file
// through a descriptor or a name of its own is seen once; reading it, opening it for
// writing without a write, and a watch the system could not give are not.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "support/unique_fd.hpp"
#include "support/write_watch.hpp"

namespace {

namespace fs = std::filesystem;

TEST(WriteWatch, SeesWhatAnotherDescriptorDoesToTheFileOnce) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> meanwhile;
    bool written;
  } cases[] = {
      {"nothing", [](const fs::path&) {}, false},
      {"read", [](const fs::path& p) { std::ifstream(p).get(); }, false},
      {"opened for writing, nothing written",
       [](const fs::path& p) { support::UniqueFd(::open(p.c_str(), O_RDWR | O_CLOEXEC)); }, false},
      {"written", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "more"; }, true},
      {"emptied on open", [](const fs::path& p) { support::UniqueFd(::open(p.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC)); },
       true},
      {"cut", [](const fs::path& p) { (void)!::truncate(p.c_str(), 1); }, true},
      {"its times set", [](const fs::path& p) { (void)!::utimensat(AT_FDCWD, p.c_str(), nullptr, 0); }, true},
      {"renamed", [](const fs::path& p) { fs::rename(p, p.string() + ".moved"); }, true},
      {"removed", [](const fs::path& p) { fs::remove(p); }, true},
  };
  char tmpl[] = "/tmp/write-watch-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / "keys.json";
    std::ofstream(file) << "{\"hosts\": {}}";
    support::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    auto watch = support::WriteWatch::of(fd.get());
    if (!watch) GTEST_SKIP() << "the system gives no notice of writes here";
    EXPECT_FALSE(watch.written());
    c.meanwhile(file);
    EXPECT_EQ(watch.written(), c.written);
    EXPECT_FALSE(watch.written());  // said once
    fs::remove(file);
    fs::remove(file.string() + ".moved");
  }
  fs::remove_all(dir);
  // No watch: never written.
  support::WriteWatch none;
  EXPECT_FALSE(none);
  EXPECT_FALSE(none.written());
}

}  // namespace
