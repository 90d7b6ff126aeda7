// The built kestrune replacing a copy of itself.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "fake_registry.hpp"
#include "version/mod.hpp"
#include "version/update.hpp"

namespace {

namespace fs = std::filesystem;
constexpr const char* kAssetPath = "/p/latest/kestrune-linux-x86_64";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class Binary : public ::testing::Test {
 protected:
  void SetUp() override {
    version_test::clear_proxy_environment();
    char tmpl[] = "/tmp/kestrune-binary-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    exe = dir / "kestrune";
    fs::copy_file(KESTRUNE_BINARY, exe);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Runs the copy; exit status, with standard output and standard error captured.
  int run(const std::string& args) {
    std::string cmd = "'" + exe.string() + "' " + args + " >'" + (dir / "out").string() + "' 2>'" +
                      (dir / "err").string() + "' </dev/null";
    int status = std::system(cmd.c_str());
    out = read_file(dir / "out");
    err = read_file(dir / "err");
    fs::remove(dir / "out");
    fs::remove(dir / "err");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  version_test::FakeRegistry registry;
  fs::path dir, exe;
  std::string out, err;
};

TEST_F(Binary, ReplacesItselfWithTheVerifiedBuild) {
  const std::string next = "#!/bin/sh\necho 'kestrune 0.2.4 (222222222222, built 2030-01-01T00:00:00Z)'\n";
  registry.on("GET", kAssetPath, {200, {}, next});
  registry.on("GET", std::string(kAssetPath) + ".sha256", {200, {}, version::update::sha256_hex(next) + "\n"});
  ASSERT_EQ(run("version update --force --url '" + registry.origin() + "/p/'"), 0) << err;
  EXPECT_EQ(out, "Updating from " + registry.origin() + kAssetPath + "\nUpdated " + exe.string() +
                     "\n  from: " + std::string(version::banner()) +
                     "\n  to:   0.2.4 (222222222222, built 2030-01-01T00:00:00Z)\n");
  EXPECT_EQ(err, "");
  EXPECT_EQ(read_file(exe), next);
}

TEST_F(Binary, AFailureEndsWithTheErrorReportAndStatusOne) {
  const std::string before = read_file(exe);
  registry.on("GET", kAssetPath, {200, {}, "not the build"});
  registry.on("GET", std::string(kAssetPath) + ".sha256", {404, {}, ""});
  ASSERT_EQ(run("version update --force --url " + registry.origin() + "/p"), 1);
  const std::string sidecar = registry.origin() + kAssetPath + ".sha256";
  EXPECT_EQ(out, "Updating from " + registry.origin() + kAssetPath + "\n");
  EXPECT_TRUE(err.starts_with("Error: download " + sidecar + "\n\nCaused by:\n    HTTP client error (404 Not Found) for url (" +
                              sidecar + ")\n\nLocation:\n    "))
      << err;
  EXPECT_EQ(read_file(exe), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

}  // namespace
