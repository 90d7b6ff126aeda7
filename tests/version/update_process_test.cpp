// `kestrune version update` as a process, stopped by a signal while the new build's
// smoke test hangs: the test's process is killed, the previous executable put back,
// the report says so, and the process ends by the signal.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "fake_registry.hpp"
#include "tests/common/live_process.hpp"
#include "version/update.hpp"

namespace {

namespace fs = std::filesystem;

std::string bytes_of(const fs::path& p) {
  std::ostringstream out;
  out << std::ifstream(p, std::ios::binary).rdbuf();
  return out.str();
}

TEST(UpdateProcess, AStopDuringTheSmokeTestPutsThePreviousBuildBack) {
  version_test::clear_proxy_environment();
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    std::string pattern = (fs::temp_directory_path() / "kestrune-upd-XXXXXX").string();
    const fs::path dir = ::mkdtemp(pattern.data());
    const fs::path exe = dir / "bin" / "kestrune", started = dir / "started";
    fs::create_directory(dir / "bin");
    fs::copy_file(KESTRUNE_BINARY, exe);
    ::chmod(exe.c_str(), 0755);
    const std::string previous = bytes_of(exe);

    // The new build hangs in its smoke test, once it has said so.
    const std::string hangs = "#!/bin/sh\ntouch '" + started.string() + "'\nexec sleep 60\n";
    version_test::FakeRegistry registry;
    const std::string asset = "/p/latest/kestrune-linux-x86_64";
    registry.on("GET", asset, {200, {}, hangs});
    registry.on("GET", asset + ".sha256", {200, {}, version::update::sha256_hex(hangs)});

    test_process::Live child({"version", "update", "--url", registry.origin() + "/p", "--force"},
                             {{"PATH", "/usr/bin:/bin"}, {"HOME", dir.string()}, {"NO_COLOR", "1"}}, 0, {},
                             exe.string());
    ASSERT_GT(child.pid, 0);
    for (int i = 0; i < 1000 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(started));
    kill(child.pid, sig);
    auto o = child.finish();

    EXPECT_EQ(o.status, 128 + sig) << o.err;
    EXPECT_NE(o.err.find("the previous binary was put back"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(std::string("--version was stopped: the update was interrupted by SIG") + sigabbrev_np(sig)),
              std::string::npos)
        << o.err;
    EXPECT_EQ(bytes_of(exe), previous);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir / "bin")) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"kestrune"});
    fs::remove_all(dir);
  }
}

}  // namespace
