#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fake_registry.hpp"
#include "tests/common/as_user.hpp"
#include "tests/common/file_flags.hpp"
#include "tests/common/sandbox.hpp"
#include "version/update.hpp"

namespace {

namespace fs = std::filesystem;
using version::update::UpdateArgs;
using version_test::Answer;
using version_test::FakeRegistry;

constexpr const char* kBuilt = "2026-06-25T09:19:37Z";
constexpr const char* kAssetPath = "/p/latest/kestrune-linux-x86_64";
const std::string kOld = "#!/bin/sh\necho 'kestrune 0.2.2 (111111111111, built 2026-01-01T00:00:00Z)'\n";
const std::string kNew = "#!/bin/sh\necho 'kestrune 0.2.4 (222222222222, built 2026-07-01T00:00:00Z)'\n";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string chain_of(const support::Report& r) {
  std::string text;
  for (const auto& m : r.chain()) text += "[" + m + "]";
  return text;
}

class Update : public ::testing::Test {
 protected:
  void SetUp() override {
    version_test::clear_proxy_environment();
    char tmpl[] = "/tmp/kestrune-update-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    exe = dir / "kestrune";
    std::ofstream(exe, std::ios::binary) << kOld;
    ::chmod(exe.c_str(), 0750);
  }
  void TearDown() override { fs::remove_all(dir); }

  void publish(const std::string& binary, const std::string& sidecar) {
    registry.on("GET", kAssetPath, {200, {}, binary});
    registry.on("GET", std::string(kAssetPath) + ".sha256", {200, {{"Content-Type", "text/plain"}}, sidecar});
  }
  void last_modified(const char* value) { registry.on("HEAD", kAssetPath, {200, {{"Last-Modified", value}}, ""}); }

  support::Result<void> update(UpdateArgs args) {
    if (!args.url) args.url = registry.origin() + "/p";
    version::update::Setup setup{"https://forge.example/p", kBuilt, "0.2.3 (333333333333, built " +
                                 std::string(kBuilt) + ")", exe, std::chrono::seconds{5}, {}};
    out.str("");
    return version::update::run_with(args, setup, out);
  }
  std::string updating_line() const { return "Updating from " + registry.origin() + kAssetPath + "\n"; }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path() != exe) names.push_back(e.path().filename());
    return names;
  }
  mode_t mode() const {
    struct stat st {};
    ::stat(exe.c_str(), &st);
    return st.st_mode & 07777;
  }

  FakeRegistry registry;
  fs::path dir, exe;
  std::ostringstream out;
};

TEST_F(Update, InstallsTheVerifiedBuildKeepingTheMode) {
  publish(kNew, version::update::sha256_hex(kNew) + "  kestrune-linux-x86_64\n");
  last_modified("Thu, 25 Jun 2026 09:19:38 GMT");
  auto r = update({});
  ASSERT_TRUE(r) << chain_of(r.error());
  EXPECT_EQ(out.str(), updating_line() + "Updated " + exe.string() +
                           "\n  from: 0.2.3 (333333333333, built 2026-06-25T09:19:37Z)"
                           "\n  to:   0.2.4 (222222222222, built 2026-07-01T00:00:00Z)\n");
  EXPECT_EQ(read_file(exe), kNew);
  EXPECT_EQ(mode(), 0750u);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(registry.requests(), (std::vector<std::string>{"HEAD " + std::string(kAssetPath), "GET " +
                                  std::string(kAssetPath), "GET " + std::string(kAssetPath) + ".sha256"}));
}

TEST_F(Update, FollowsASymbolicLinkToTheExecutable) {
  fs::path link = dir / "bin-link";
  fs::create_symlink(exe, link);
  publish(kNew, version::update::sha256_hex(kNew));
  version::update::Setup setup{"", kBuilt, "b", link, std::chrono::seconds{5}, {}};
  auto r = version::update::run_with({registry.origin() + "/p", false, true}, setup, out);
  ASSERT_TRUE(r) << chain_of(r.error());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(exe), kNew);
}

TEST_F(Update, DryRunProbesAndSendsNothing) {
  auto r = update({std::nullopt, true, false});
  ASSERT_TRUE(r) << chain_of(r.error());
  EXPECT_EQ(out.str(), updating_line() + "(dry-run) would download and replace the running binary\n");
  EXPECT_TRUE(registry.requests().empty());
  EXPECT_TRUE(leftovers().empty());  // the probe file is gone
}

TEST_F(Update, UpToDateWithoutForceDownloadsNothing) {
  last_modified("Thu, 25 Jun 2026 09:19:37 GMT");
  auto r = update({});
  ASSERT_TRUE(r) << chain_of(r.error());
  EXPECT_EQ(out.str(), updating_line() +
                           "Already up to date (built 2026-06-25T09:19:37Z). Pass `--force` to reinstall anyway.\n");
  EXPECT_EQ(registry.requests().size(), 1u);
  EXPECT_EQ(read_file(exe), kOld);
}

TEST_F(Update, ForceSkipsTheFreshnessCheck) {
  last_modified("Thu, 25 Jun 2026 09:19:37 GMT");
  publish(kNew, version::update::sha256_hex(kNew));
  auto r = update({std::nullopt, false, true});
  ASSERT_TRUE(r) << chain_of(r.error());
  EXPECT_EQ(read_file(exe), kNew);
  for (const auto& req : registry.requests()) EXPECT_FALSE(req.starts_with("HEAD")) << req;
}

TEST_F(Update, UnknownFreshnessStillDownloads) {
  publish(kNew, version::update::sha256_hex(kNew));  // HEAD answers 404
  auto r = update({});
  ASSERT_TRUE(r) << chain_of(r.error());
  EXPECT_EQ(read_file(exe), kNew);
}

TEST_F(Update, FailuresBeforeTheSwapLeaveEverythingAsItWas) {
  const std::string asset = registry.origin() + kAssetPath;
  const std::string sidecar = asset + ".sha256";
  const std::string wrong(64, '0');
  struct Case {
    const char* name;
    std::optional<std::pair<std::string, std::string>> published;  // binary, sidecar
    bool sidecar_missing;
    std::vector<std::string> chain;
  } cases[] = {
      {"asset missing", std::nullopt, false,
       {"download " + asset, "HTTP client error (404 Not Found) for url (" + asset + ")"}},
      {"sidecar missing", std::pair{kNew, std::string()}, true,
       {"download " + sidecar, "HTTP client error (404 Not Found) for url (" + sidecar + ")"}},
      {"digest differs", std::pair{kNew, wrong + "  kestrune-linux-x86_64\n"}, false,
       {"checksum mismatch: expected " + wrong + " (from " + sidecar + "), got " + version::update::sha256_hex(kNew) +
        ". Refusing to install. Re-run `kestrune version update` later, or fetch the binary manually."}},
      {"no digest", std::pair{kNew, std::string(" \n") + std::string(63, 'a') + "\n"}, false,
       {"sidecar at " + sidecar + " did not contain a SHA-256 digest: " + std::string(63, 'a')}},
      {"empty sidecar", std::pair{kNew, std::string()}, false,
       {"sidecar at " + sidecar + " did not contain a SHA-256 digest: "}},
  };
  for (const auto& c : cases) {
    registry.on("GET", kAssetPath, {404, {}, ""});
    registry.on("GET", std::string(kAssetPath) + ".sha256", {404, {}, ""});
    if (c.published) {
      registry.on("GET", kAssetPath, {200, {}, c.published->first});
      if (!c.sidecar_missing) registry.on("GET", std::string(kAssetPath) + ".sha256", {200, {}, c.published->second});
    }
    auto r = update({std::nullopt, false, true});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().chain(), c.chain) << c.name;
    EXPECT_EQ(out.str(), updating_line()) << c.name;
    EXPECT_EQ(read_file(exe), kOld) << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
}

TEST_F(Update, FailedSmokeTestPutsThePreviousBinaryBack) {
  const std::string broken = "#!/bin/sh\necho 'cannot start' >&2\nexit 3\n";
  publish(broken, version::update::sha256_hex(broken));
  auto r = update({std::nullopt, false, true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(),
            (std::vector<std::string>{"swap succeeded but smoke test of the new binary at " + exe.string() +
                                          " failed; the previous binary was put back",
                                      exe.string() + " --version exited with exit status: 3: cannot start"}));
  EXPECT_EQ(read_file(exe), kOld);
  EXPECT_EQ(mode(), 0750u);
  EXPECT_TRUE(leftovers().empty());
}

// Where the running executable may not be linked (protected hard links, a sandbox's
// filter), its backup is a copy, made by the rule of every replaced file: it keeps the
// executable's owner, group, mode and attributes, less setuid and setgid (a root update
// of a user's setuid executable must not leave a root-owned setuid copy, which a failed
// smoke test would put back). The update goes through with it, and a disk that fills
// while it is made leaves no part of it and says so.
TEST_F(Update, ABackupThatMustBeACopyIsWholeOrGone) {
  constexpr uid_t kNobody = 65534;
  const std::string swap = "swap " + version::update::temporary_path(exe).string() + " into place at " + exe.string();
  const std::string broken = "#!/bin/sh\necho 'cannot start' >&2\nexit 3\n";
  struct Case {
    const char* name;
    const char* tmpfs;  // the options of a file system of the folder's own, if any
    uid_t owner;        // the executable's, with its group
    mode_t mode;
    const std::string& build;
    std::string report;
  } cases[] = {
      {"the copy made", nullptr, 0, 0750, kNew, "updated exe=new mode=750 owner=0 note=kept left="},
      // Room for the executable (40 KiB) and the new build (a page), and for half a copy.
      {"the disk full", "size=64k", 0, 0750, kNew,
       "[" + swap + "][keep the previous binary][No space left on device (os error 28)] exe=old mode=750 owner=0 "
       "note= left="},
      {"a user's setuid executable, put back", nullptr, kNobody, 04755, broken,
       "[swap succeeded but smoke test of the new binary at " + exe.string() +
           " failed; the previous binary was put back][" + exe.string() +
           " --version exited with exit status: 3: cannot start] exe=old mode=755 owner=65534 note=kept left="},
  };
  if (!test_sandbox::can_make(test_sandbox::without_links)) GTEST_SKIP() << "cannot refuse links here";
  const std::string old = kOld + "#" + std::string(40 * 1024, 'x') + "\n";
  // The folder on a file system of its own, in a mount namespace of the child's own.
  auto mount_folder = [&](const char* options) {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("none", dir.c_str(), "tmpfs", 0, options) == 0;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.tmpfs && !test_sandbox::can_make([&] { return mount_folder(c.tmpfs); }))
      GTEST_SKIP() << "cannot mount a file system here (needs root)";
    if (c.owner != ::geteuid() && ::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    // Runs in a child of its own: the mount and the filter stay there.
    auto child = [&] {
      if (c.tmpfs && !mount_folder(c.tmpfs)) std::_Exit(126);
      std::ofstream(exe, std::ios::binary) << old;
      if (::chown(exe.c_str(), c.owner, c.owner) != 0 || ::chmod(exe.c_str(), c.mode) != 0) std::_Exit(3);
      // tmpfs takes user attributes only from Linux 6.6 on.
      if (!c.tmpfs && ::setxattr(exe.c_str(), "user.note", "kept", 4, 0) != 0) std::_Exit(126);
      if (!test_sandbox::without_links()) std::_Exit(126);
      // The fixture's registry serves from a thread of the parent: one of the child's own.
      FakeRegistry local;
      local.on("GET", kAssetPath, {200, {}, c.build});
      local.on("GET", std::string(kAssetPath) + ".sha256", {200, {}, version::update::sha256_hex(c.build)});
      version::update::Setup setup{"", kBuilt, "b", exe, std::chrono::seconds{5}, {}};
      auto r = version::update::run_with({local.origin() + "/p", false, true}, setup, out);
      std::string left;
      for (const auto& name : leftovers()) left += name + " ";
      std::string content = read_file(exe);
      struct stat st {};
      ::stat(exe.c_str(), &st);
      char note[16] = {};
      ::getxattr(exe.c_str(), "user.note", note, sizeof note - 1);
      std::fprintf(stderr, "%s exe=%s mode=%o owner=%u note=%s left=%s", r ? "updated" : chain_of(r.error()).c_str(),
                   content == kNew ? "new" : content == old ? "old" : "other", mode(), st.st_uid, note,
                   left.c_str());
      std::_Exit(0);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), ::testing::Matcher<const std::string&>(c.report));
  }
}

// The executable is replaced by the same rule as every file, keeping its owner, group,
// mode and attributes: a user's executable updated by root, and a user's own read-only
// executable with a user attribute (as a browser leaves a download) updated by that
// user. Where a rename cannot keep what the file is, a running executable cannot be
// written in place either: the update stops before the download, nothing changed, and
// says why (a file mounted on its own, another user's file, attributes that cannot be
// read, an owner the namespace does not map, whose overflow id belongs to someone else
// there; an append-only or immutable file, which no route replaces; a file in an
// append-only or immutable folder, where no name can be replaced).
TEST_F(Update, TheExecutableKeepsWhatItsOwnerSetOrIsLeftBeforeTheDownload) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away and to mount";
  constexpr uid_t kNobody = 65534;
  const fs::path volume = dir / "volume";
  auto as_nobody = [] { return test_user::become(); };
  const std::string running = ", and a running executable cannot be written in place";
  auto refused = [&](const std::string& why, const std::string& cause) {
    return "[cannot replace " + exe.string() + ": " + why + "]" + (cause.empty() ? "" : "[" + cause + "]");
  };
  const std::string eperm = "Operation not permitted (os error 1)";
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
    uid_t folder_owner;
    int flag;  // an inode flag on the executable (chattr), if any
    std::function<bool()> setup;  // in the child, before the update
    std::string report;           // the update's outcome, and the requests for the build
    bool folder_flag = false;     // the flag goes on the executable's folder instead
  } cases[] = {
      {"a user's executable, updated by root", kNobody, 0750, 0, 0, [] { return true; }, "updated fetched=1"},
      {"a read-only executable with a user attribute, updated by its owner", kNobody, 0555, kNobody, 0, as_nobody,
       "updated fetched=1"},
      {"mounted on its own", kNobody, 0750, 0, 0,
       [&] { return test_sandbox::bind_file(volume.c_str(), exe.c_str()); },
       refused("it is mounted on its own, which no rename can replace" + running,
               "Device or resource busy (os error 16)") + " fetched=0"},
      {"another user's executable, updated by a user", 0, 0755, kNobody, 0, as_nobody,
       refused("it belongs to another user (uid 0) whom this user cannot give a new file" + running, eperm) +
           " fetched=0"},
      {"an executable its owner may not read, with a user attribute", kNobody, 0111, kNobody, 0, as_nobody,
       refused("its attributes cannot be read" + running, "Permission denied (os error 13)") + " fetched=0"},
      {"an owner this namespace does not map", kNobody, 0755, 0, 0,
       [] { return test_sandbox::in_user_namespace("0 0 1\n65534 1000 1\n", "0 0 1\n65534 1000 1\n"); },
       refused("its owner is not mapped in this user namespace (it shows as the overflow uid 65534), so a new file "
               "cannot be given back to it" + running, "") + " fetched=0"},
      {"append-only", kNobody, 0755, 0, FS_APPEND_FL, [] { return true; },
       refused("it is append-only", eperm) + " fetched=0"},
      {"immutable", kNobody, 0755, 0, FS_IMMUTABLE_FL, [] { return true; },
       refused("it is immutable", eperm) + " fetched=0"},
      {"in an append-only folder", kNobody, 0755, 0, FS_APPEND_FL, [] { return true; },
       refused("its folder is append-only, which lets no name in it be replaced" + running, eperm) + " fetched=0",
       true},
      {"in an immutable folder", kNobody, 0755, 0, FS_IMMUTABLE_FL, [] { return true; },
       refused("its folder is immutable, which lets no name in it be replaced" + running, eperm) + " fetched=0",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(exe, std::ios::binary) << kOld;
    std::ofstream(volume, std::ios::binary) << kOld;
    ASSERT_EQ(::chown(dir.c_str(), c.folder_owner, c.folder_owner), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    for (const auto& p : {exe, volume}) {
      ASSERT_EQ(::chown(p.c_str(), c.owner, c.owner), 0);
      ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
      if (::setxattr(p.c_str(), "user.xdg.origin.url", "kept", 4, 0) != 0) GTEST_SKIP() << "no user attributes here";
    }
    std::optional<test_flags::FileFlag> flag;
    if (c.flag && !flag.emplace(c.folder_flag ? dir : exe, c.flag).set()) GTEST_SKIP() << "no inode flags here";
    if (!test_sandbox::can_make(c.setup)) GTEST_SKIP() << "cannot make the child's sandbox here";
    struct stat before {};
    ASSERT_EQ(::stat(exe.c_str(), &before), 0);
    auto child = [&] {
      if (!c.setup()) std::_Exit(126);
      FakeRegistry local;
      local.on("GET", kAssetPath, {200, {}, kNew});
      local.on("GET", std::string(kAssetPath) + ".sha256", {200, {}, version::update::sha256_hex(kNew)});
      version::update::Setup setup{"", kBuilt, "b", exe, std::chrono::seconds{5}, {}};
      auto r = version::update::run_with({local.origin() + "/p", false, true}, setup, out);
      auto sent = local.requests();
      std::fprintf(stderr, "%s fetched=%d", r ? "updated" : chain_of(r.error()).c_str(),
                   static_cast<int>(std::count(sent.begin(), sent.end(), "GET " + std::string(kAssetPath))));
      std::_Exit(0);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), ::testing::Matcher<const std::string&>(c.report));
    // As the parent's namespace sees it: the real owner.
    const bool updated = c.report.starts_with("updated");
    struct stat st {};
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    EXPECT_EQ(read_file(exe), updated ? kNew : kOld);
    EXPECT_EQ(st.st_ino == before.st_ino, !updated);
    EXPECT_EQ(st.st_uid, c.owner);
    EXPECT_EQ(st.st_gid, c.owner);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    char note[16] = {};
    ::getxattr(exe.c_str(), "user.xdg.origin.url", note, sizeof note - 1);
    EXPECT_STREQ(note, "kept");
    EXPECT_EQ(leftovers(), std::vector<std::string>{"volume"});
  }
}

TEST_F(Update, RefusesPlainHttpToOtherHosts) {
  for (const char* url : {"http://forge.example/p", "  http://user:secret@forge.example/p//  "}) {
    auto r = update({std::string(url), false, false});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("refusing to update from http://forge.example/p")) << r.error().message();
    EXPECT_EQ(chain_of(r.error()).find("secret"), std::string::npos);
  }
  EXPECT_EQ(out.str(), "");
}

TEST_F(Update, BlankUrlFallsBackToTheBuiltInBase) {
  auto r = update({std::string("  \t"), true, false});
  ASSERT_TRUE(r) << chain_of(r.error());
  EXPECT_EQ(out.str(), "Updating from https://forge.example/p/latest/kestrune-linux-x86_64\n"
                       "(dry-run) would download and replace the running binary\n");
}

TEST_F(Update, UnwritableDirectoryStopsBeforeAnyOutput) {
  // A file where the directory should be: not even root can create the probe there.
  fs::path not_a_dir = dir / "file";
  std::ofstream(not_a_dir) << "x";
  version::update::Setup setup{"", kBuilt, "b", not_a_dir / "kestrune", std::chrono::seconds{5}, {}};
  auto r = version::update::run_with({registry.origin() + "/p", true, false}, setup, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "locate current binary");

  auto probe = version::update::check_writable(not_a_dir);
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().message(), "probe write access for " + not_a_dir.string());
  EXPECT_EQ(probe.error().chain().size(), 2u);

  // sysfs refuses new files even to root.
  auto denied = version::update::check_writable("/sys");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().chain(),
            std::vector<std::string>{"permission denied: cannot write to /sys. Re-run with `sudo kestrune version "
                                     "update`, or move the binary to a directory you own (e.g. "
                                     "`~/.local/bin/kestrune`)."});
  EXPECT_EQ(out.str(), "");
}

TEST_F(Update, SmokeTestReportsEachWayOfFailing) {
  auto script = [&](const std::string& name, const std::string& body) {
    fs::path p = dir / name;
    std::ofstream(p) << body;
    ::chmod(p.c_str(), 0755);
    return p;
  };
  auto quiet = script("quiet", "#!/bin/sh\nexit 1\n");
  auto silent = script("silent", "#!/bin/sh\nexit 0\n");
  auto killed = script("killed", "#!/bin/sh\nkill -9 $$\n");
  auto hangs = script("hangs", "#!/bin/sh\nexec sleep 30\n");
  auto fine = script("fine", "#!/bin/sh\necho '  kestrune x  '\n");
  using version::update::verify_installed_binary;
  EXPECT_EQ(verify_installed_binary(quiet).error().message(),
            quiet.string() + " --version exited with exit status: 1: no stderr");
  EXPECT_EQ(verify_installed_binary(silent).error().message(),
            silent.string() + " --version produced no output (expected the version banner)");
  EXPECT_EQ(verify_installed_binary(killed).error().message(),
            killed.string() + " --version exited with signal: 9 (SIGKILL): no stderr");
  EXPECT_EQ(verify_installed_binary(hangs, std::chrono::seconds{1}).error().message(),
            hangs.string() + " --version did not finish within 1 seconds");
  EXPECT_EQ(verify_installed_binary(dir / "absent").error().message(), "spawn " + (dir / "absent").string() + " --version");
  EXPECT_EQ(*verify_installed_binary(fine), "kestrune x");
}

// A stop asked for while the new build is written leaves nothing beside the executable;
// one during the smoke test kills the test's process and puts the previous binary back.
TEST_F(Update, AStopRollsTheUpdateBack) {
  const fs::path started = dir.string() + "-started";
  const std::string hangs = "#!/bin/sh\ntouch '" + started.string() + "'\nexec sleep 60\n";
  struct Case {
    const char* name;
    bool before_write;
    std::vector<std::string> chain;
  } cases[] = {
      {"while the new build is written", true, {"the update was interrupted; " + exe.string() + " was left as it was"}},
      {"during the smoke test", false,
       {"swap succeeded but smoke test of the new binary at " + exe.string() +
            " failed; the previous binary was put back",
        exe.string() + " --version was stopped: the update was interrupted"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(started);
    publish(hangs, version::update::sha256_hex(hangs));
    int stop[2];
    ASSERT_EQ(::pipe(stop), 0);
    if (c.before_write) {
      ASSERT_EQ(::write(stop[1], "x", 1), 1);
    }
    std::thread stopper([&] {
      if (c.before_write) return;
      for (int i = 0; i < 1000 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(::write(stop[1], "x", 1), 1);
    });
    version::update::Setup setup{"", kBuilt, "b", exe, std::chrono::seconds{50}, [&] { return stop[0]; }};
    auto r = version::update::run_with({registry.origin() + "/p", false, true}, setup, out);
    stopper.join();
    ::close(stop[0]);
    ::close(stop[1]);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), c.chain);
    EXPECT_EQ(read_file(exe), kOld);
    EXPECT_EQ(mode(), 0750u);
    EXPECT_TRUE(leftovers().empty());
  }
  fs::remove(started);
}

TEST(TemporaryPath, SetsTheExtensionToNew) {
  using version::update::temporary_path;
  EXPECT_EQ(temporary_path("/opt/bin/kestrune"), "/opt/bin/kestrune.new");
  EXPECT_EQ(temporary_path("/opt/bin/kestrune.v2"), "/opt/bin/kestrune.new");
  EXPECT_EQ(temporary_path("/opt/bin/kestrune.new"), "/opt/bin/kestrune.new.new");
}

}  // namespace
