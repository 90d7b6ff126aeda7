// The renewal of an expired OAuth login seen from outside: kestrune processes over
// stdio sharing one home directory (keys.json) with the fake forge as token endpoint.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_forge/fake_forge.hpp"
#include "pallo-client/src/keys.hpp"
#include "pallo-client/src/url_resolve.hpp"
#include "pallo_client/temp_home.hpp"
#include "tests/common/as_user.hpp"
#include "tests/common/file_flags.hpp"
#include "tests/common/live_process.hpp"
#include "tests/common/run_process.hpp"
#include "tests/common/sandbox.hpp"
#include "support/unique_fd.hpp"

namespace {

using namespace std::chrono_literals;
using pallo_client::keys::KeyInfo;
using pallo_client::keys::LoginInfo;
using pallo_client::keys::OAuthLogin;
using pallo_client::keys::OffsetDateTime;

const std::string kHandshake =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";
const std::string kWhoami = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"whoami"}})" "\n";
const nlohmann::json kGrant = {
    {"access_token", "new-access"}, {"refresh_token", "new-refresh"}, {"token_type", "bearer"}, {"expires_in", 3600}};

// A forge whose token endpoint answers `first` (then other tokens, as a forge that
// rotates refresh tokens would for a second renewal), and a home directory holding an
// expired OAuth login for it and its client id.
struct SharedHome {
  test_support::TempHome home;
  fake_forge::FakeForge forge;

  explicit SharedHome(fake_forge::Answer first) : SharedHome(std::vector<fake_forge::Answer>{std::move(first)}) {}
  // The token endpoint's answers in turn; after them, other tokens.
  explicit SharedHome(std::vector<fake_forge::Answer> answers) {
    nlohmann::json again = kGrant;
    again["access_token"] = "second-access";
    again["refresh_token"] = "second-refresh";
    answers.push_back(fake_forge::json(200, again));
    forge.script("POST", "/login/oauth/access_token", std::move(answers));
    forge.script("GET", "/api/v1/user", {fake_forge::json(200, {{"id", 7}, {"login", "alice"}})});
    auto base = *support::Url::parse(forge.base_url());
    std::string key(pallo_client::url_resolve::host_name(base));
    KeyInfo info;
    info.hosts[key] = LoginInfo{OAuthLogin{"alice", "old-access", "old-refresh",
                                           OffsetDateTime::from_instant(std::chrono::system_clock::now() - 1h)}};
    EXPECT_TRUE(info.save());
    test_support::TempHome::write(home.config_dir() / "client_ids", key + " cid\n");
  }

  std::map<std::string, std::string> env() const {
    return {{"PATH", "/usr/bin:/bin"}, {"HOME", home.root().string()}, {"NO_COLOR", "1"},
            {"RIVOZUD_HOST", forge.base_url()}};
  }
  std::size_t token_requests() const {
    std::size_t n = 0;
    for (const auto& r : forge.requests()) n += r.target == "/login/oauth/access_token";
    return n;
  }
  std::string saved_refresh_token() const {
    auto info = KeyInfo::load();
    if (!info || info->hosts.size() != 1) return "unreadable";
    return std::get<OAuthLogin>(info->hosts.begin()->second.kind).refresh_token;
  }
};

// Two servers on one home directory find the login expired at once: one token
// request, and both use its tokens.
TEST(RenewalAcrossProcesses, TwoServersSendOneTokenRequest) {
  auto slow = fake_forge::json(200, kGrant);
  slow.delay = 1500ms;
  SharedHome s(slow);
  test_process::Outcome outcomes[2];
  std::vector<std::thread> servers;
  for (auto& o : outcomes)
    servers.emplace_back([&] { o = test_process::run(KESTRUNE_BINARY, {"serve"}, s.env(), kHandshake + kWhoami); });
  for (auto& t : servers) t.join();

  for (const auto& o : outcomes) {
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find(R"({"jsonrpc":"2.0","id":2,"result":)"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(R"(\"login\": \"alice\")"), std::string::npos) << o.out;
  }
  EXPECT_EQ(s.token_requests(), 1u);
  for (const auto& r : s.forge.requests())
    if (r.target == "/api/v1/user") {
      EXPECT_EQ(r.header("Authorization"), "token new-access");
    }
  EXPECT_EQ(s.saved_refresh_token(), "new-refresh");
}

// The client cancels the call whose renewal is out, then closes the input: the
// process waits for the answer and saves it before it exits.
TEST(RenewalAcrossProcesses, CancelledRenewalIsSavedBeforeTheProcessExits) {
  auto slow = fake_forge::json(200, kGrant);
  slow.delay = 1500ms;
  SharedHome s(slow);
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  auto env = s.env();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    std::vector<std::string> texts;
    for (const auto& [k, v] : env) texts.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& t : texts) envp.push_back(t.data());
    envp.push_back(nullptr);
    char serve[] = "serve";
    char* argv[] = {const_cast<char*>(KESTRUNE_BINARY), serve, nullptr};
    execve(KESTRUNE_BINARY, argv, envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  signal(SIGPIPE, SIG_IGN);
  auto send = [&](const std::string& text) { return write(in[1], text.data(), text.size()) == ssize_t(text.size()); };
  ASSERT_TRUE(send(kHandshake + kWhoami));
  for (int i = 0; i < 500 && s.token_requests() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(s.token_requests(), 1u);
  ASSERT_TRUE(send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})" "\n"));
  close(in[1]);

  // Drain the output so the child never blocks on it, and reap it (20 s at most).
  std::string output;
  int wstatus = 0;
  auto t0 = std::chrono::steady_clock::now();
  while (waitpid(pid, &wstatus, WNOHANG) == 0 && std::chrono::steady_clock::now() - t0 < 20s) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      char buf[4096];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n > 0) output.append(buf, static_cast<std::size_t>(n));
    }
  }
  close(out[0]);
  if (kill(pid, 0) == 0 && !WIFEXITED(wstatus)) kill(pid, SIGKILL), waitpid(pid, &wstatus, 0);
  ASSERT_TRUE(WIFEXITED(wstatus)) << output;
  EXPECT_EQ(WEXITSTATUS(wstatus), 0) << output;
  EXPECT_EQ(s.saved_refresh_token(), "new-refresh");
  EXPECT_EQ(s.token_requests(), 1u);
  EXPECT_EQ(output.find(R"("id":2,)"), std::string::npos) << output;
}

// SIGINT, SIGTERM or SIGHUP (the terminal went away) while the token request is out:
// the session ends as if its input had closed, so the call is answered, the renewed login saved and the process exits 0.
// So too when the client has cancelled the call and closed the input first (the
// process is then waiting for the renewal alone). A second signal ends the process at
// once, forge or not.
TEST(RenewalAcrossProcesses, ASignalDuringARenewalLetsItBeSaved) {
  struct Case {
    const char* name;
    bool cancel_and_close;  // before the signals
    std::vector<int> signals;
    std::chrono::milliseconds delay;  // of the token endpoint's answer
    int status;
    bool answered;
    bool saved;  // the renewed login, in keys.json
    // Between two signals; none: the second once the first is taken.
    std::optional<std::chrono::milliseconds> gap = std::nullopt;
  } cases[] = {{"SIGTERM", false, {SIGTERM}, 1500ms, 0, true, true},
               {"SIGINT", false, {SIGINT}, 1500ms, 0, true, true},
               {"SIGHUP", false, {SIGHUP}, 1500ms, 0, true, true},
               {"call cancelled, input closed, then SIGTERM", true, {SIGTERM}, 1500ms, 0, false, true},
               {"SIGTERM, then SIGINT", false, {SIGTERM, SIGINT}, 60s, 128 + SIGINT, false, false},
               // A closed terminal: a hangup from the shell and one from the kernel.
               {"SIGHUP twice, 50 ms apart", false, {SIGHUP, SIGHUP}, 1500ms, 0, true, true, 50ms},
               {"SIGHUP twice, 0.5 s apart", false, {SIGHUP, SIGHUP}, 1500ms, 0, true, true, 500ms},
               {"SIGHUP, then SIGTERM", false, {SIGHUP, SIGTERM}, 60s, 128 + SIGTERM, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto slow = fake_forge::json(200, kGrant);
    slow.delay = c.delay;
    SharedHome s(slow);
    test_process::Live child({"serve"}, s.env());
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(child.write(kHandshake + kWhoami));
    for (int i = 0; i < 500 && s.token_requests() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(s.token_requests(), 1u);
    if (c.cancel_and_close) {
      ASSERT_TRUE(child.write(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})" "\n"));
      close(child.in);
      child.in = -1;
      std::this_thread::sleep_for(200ms);  // the session ends; the renewal is still out
    }

    std::string err;
    for (std::size_t i = 0; i < c.signals.size(); ++i) {
      // Two signals sent at once could reach the process as one.
      if (i > 0 && c.gap) std::this_thread::sleep_for(*c.gap);
      if (i > 0 && !c.gap) err += test_process::Live::read_until(child.err, "shutdown signal received");
      kill(child.pid, c.signals[i]);
    }
    // The input stays open (unless closed above): the signal alone ends the session.
    auto o = child.finish(false);
    err += o.err;
    EXPECT_EQ(o.status, c.status) << err;
    EXPECT_EQ(err.find("Error:"), std::string::npos) << err;
    EXPECT_EQ(o.out.find(R"(\"login\": \"alice\")") != std::string::npos, c.answered) << o.out;
    if (c.saved) {
      EXPECT_EQ(s.saved_refresh_token(), "new-refresh");
    }
    if (!c.cancel_and_close) {
      EXPECT_NE(err.find(" INFO kestrune::mcp: shutdown signal received, stopping stdio server\n"), std::string::npos)
          << err;
    }
    EXPECT_EQ(s.token_requests(), 1u);
  }
}

// Serves a call whose login must be renewed, in the sandbox `before_exec` makes: the
// renewed login is saved, and nothing is left beside keys.json. False when that sandbox
// cannot be made here.
bool saves_the_renewed_login(const std::function<bool()>& before_exec) {
  SharedHome s(fake_forge::json(200, kGrant));
  auto o = test_process::run(KESTRUNE_BINARY, {"serve"}, s.env(), kHandshake + kWhoami, before_exec);
  if (o.status == 126) return false;
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find(R"(\"login\": \"alice\")"), std::string::npos) << o.out << o.err;
  EXPECT_EQ(o.err.find("WARN"), std::string::npos) << o.err;
  EXPECT_EQ(s.saved_refresh_token(), "new-refresh");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(s.home.data_dir())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"keys.json"}));
  return true;
}

// In a sandbox without /proc, on a kernel that refuses to name an unnamed file any
// other way, the renewed login is still saved: keys.json is replaced through a file
// that has a hidden name from the start.
TEST(RenewalAcrossProcesses, TheRenewedLoginIsSavedWithoutProc) {
  if (geteuid() != 0) GTEST_SKIP() << "hiding /proc needs a mount namespace of the test's own";
  if (std::getenv("KESTRUNE_SANITIZED")) GTEST_SKIP() << "a sanitized build needs /proc to start";
  if (!saves_the_renewed_login(test_sandbox::without_proc)) GTEST_SKIP() << "cannot hide /proc here";
}

// With /proc there but hard links refused (a sandbox's system-call filter), the unnamed
// file cannot be named either: its bytes are copied under a hidden name, and the
// renewed login is saved all the same.
TEST(RenewalAcrossProcesses, TheRenewedLoginIsSavedWhereLinksAreRefused) {
  if (!saves_the_renewed_login(test_sandbox::without_links)) GTEST_SKIP() << "cannot refuse links here";
}

// Lets the unprivileged user nobody serve from `s`'s home (enter it, write keys.json and
// its folder) through a copy of the server in a folder it may enter, since the build
// folder may be closed to it. Becoming nobody needs root: without it the servers run as
// the test's user.
struct ServedAsNobody {
  static constexpr uid_t kNobody = test_user::kNobody;
  std::filesystem::path bin_dir;
  std::string binary = KESTRUNE_BINARY;
  std::function<bool()> drop;  // for the child, before exec

  explicit ServedAsNobody(const SharedHome& s) {
    namespace fs = std::filesystem;
    if (geteuid() != 0) return;
    const fs::path data = s.home.data_dir();
    for (fs::path p = data; p != s.home.root().parent_path(); p = p.parent_path()) EXPECT_EQ(chmod(p.c_str(), 0755), 0);
    for (const auto& e : fs::recursive_directory_iterator(s.home.root() / ".config"))
      EXPECT_EQ(chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644), 0);
    EXPECT_EQ(chmod((s.home.root() / ".config").c_str(), 0755), 0);
    EXPECT_EQ(chown(data.c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(chown((data / "keys.json").c_str(), kNobody, kNobody), 0);
    std::string pattern = (fs::temp_directory_path() / "kestrune-bin-XXXXXX").string();
    bin_dir = ::mkdtemp(pattern.data());
    EXPECT_EQ(chmod(bin_dir.c_str(), 0755), 0);
    fs::copy_file(KESTRUNE_BINARY, bin_dir / "kestrune");
    EXPECT_EQ(chmod((bin_dir / "kestrune").c_str(), 0755), 0);
    binary = (bin_dir / "kestrune").string();
    drop = [] { return test_user::become(); };
  }
  ~ServedAsNobody() {
    std::error_code ec;
    if (!bin_dir.empty()) std::filesystem::remove_all(bin_dir, ec);
  }
  ServedAsNobody(const ServedAsNobody&) = delete;
  ServedAsNobody& operator=(const ServedAsNobody&) = delete;
};

// A renewed login whose save failed (keys.json and its folder made read-only while the
// token request was out) is kept in memory; a later call that must save it waits for the
// lock on keys.json, which another program holds, when the input closes. The grace
// cancels that call, and the exit waits for it to let go of the host's renewal, then for
// the lock, and saves the login once the folder may be written again: the next start
// does not send a spent refresh token.
TEST(RenewalAcrossProcesses, TheExitSavesAKeptLoginOnceTheCallHoldingItsRenewalLetsGo) {
  namespace fs = std::filesystem;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to serve as nobody, for whom a folder's mode counts";
  auto slow = fake_forge::json(200, kGrant);
  slow.delay = 500ms;
  SharedHome s(slow);
  const fs::path data = s.home.data_dir(), lock = data / "keys.json";
  ServedAsNobody nobody(s);

  test_process::Live child({"serve"}, s.env(), 0, nobody.drop, nobody.binary);
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(child.write(kHandshake + kWhoami));
  // The renewal's save fails: keys.json may be written neither in place nor anew once
  // the forge has the refresh token.
  for (int i = 0; i < 500 && s.token_requests() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(chmod(data.c_str(), 0555), 0);
  ASSERT_EQ(chmod((data / "keys.json").c_str(), 0444), 0);
  std::string out = test_process::Live::read_until(child.out, R"("id":2)");
  if (out.empty()) GTEST_SKIP() << "cannot run kestrune as an unprivileged user here";
  ASSERT_NE(out.find("Permission denied"), std::string::npos) << out;

  support::UniqueFd held = test_support::TempHome::hold_renewal_lock(lock);
  ASSERT_TRUE(held);
  ASSERT_TRUE(child.write(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"whoami"}})" "\n"));
  std::this_thread::sleep_for(300ms);  // the call waits for the lock
  close(child.in);
  child.in = -1;
  // The grace (10 s) ends the call; then the folder clears, and the lock is let go.
  test_process::Live::read_until(child.err, "tool calls still running after the grace period are abandoned");
  ASSERT_EQ(chmod(data.c_str(), 0755), 0);
  ASSERT_EQ(chmod((data / "keys.json").c_str(), 0600), 0);
  std::this_thread::sleep_for(1s);
  held.reset();

  auto o = child.finish(false);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err.find("is lost"), std::string::npos) << o.err;
  EXPECT_EQ(s.saved_refresh_token(), "new-refresh");
  EXPECT_EQ(s.token_requests(), 1u);
}

// Every process that writes one keys.json renews a login once, wherever it sees the
// file: two containers that each mount the same host file into a home of their own,
// two servers whose folder is read-only (keys.json writable, the in-place route), and
// a user's two servers after a root server renewed in that user's folder. The token
// endpoint takes over a second: one token request, both calls answered, and keys.json
// one valid document holding its tokens.
TEST(RenewalAcrossProcesses, OneRenewalAcrossEveryProcessThatWritesOneKeysJson) {
  namespace fs = std::filesystem;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount and to serve as nobody";
  enum Setup { containers, read_only_folder, after_root };
  for (Setup setup : {containers, read_only_folder, after_root}) {
    SCOPED_TRACE(setup);
    if (setup == containers && !test_sandbox::can_make([] { return unshare(CLONE_NEWNS) == 0; }))
      GTEST_SKIP() << "cannot make a mount namespace here";
    auto slow = fake_forge::json(200, kGrant);
    slow.delay = 1500ms;
    // The root server's renewal, which expires at once.
    nlohmann::json brief = kGrant;
    brief["refresh_token"] = "root-refresh";
    brief["expires_in"] = 0;
    SharedHome s(setup == after_root ? std::vector{fake_forge::json(200, brief), slow} : std::vector{slow});

    std::string binary = KESTRUNE_BINARY;
    std::map<std::string, std::string> envs[2] = {s.env(), s.env()};
    std::function<bool()> before_exec[2];
    std::optional<ServedAsNobody> nobody;
    if (setup == containers) {
      for (int i = 0; i < 2; ++i) {
        const fs::path home = s.home.root() / ("container" + std::to_string(i));
        const fs::path keys = home / ".local/share/pallomere/keys.json";
        test_support::TempHome::write(keys, "");
        fs::create_directories(home / ".config");
        fs::copy(s.home.config_dir(), home / ".config/pallomere");
        envs[i]["HOME"] = home.string();
        before_exec[i] = [host = s.home.keys_file().string(), keys = keys.string()] {
          return test_sandbox::bind_file(host.c_str(), keys.c_str());
        };
      }
    } else {
      nobody.emplace(s);
      binary = nobody->binary;
      before_exec[0] = before_exec[1] = nobody->drop;
      if (setup == read_only_folder) {
        ASSERT_EQ(chmod(s.home.data_dir().c_str(), 0555), 0);
      } else {
        auto root = test_process::run(KESTRUNE_BINARY, {"serve"}, s.env(), kHandshake + kWhoami);
        ASSERT_EQ(root.status, 0) << root.err;
        ASSERT_EQ(s.saved_refresh_token(), "root-refresh");
      }
    }

    test_process::Outcome outcomes[2];
    std::vector<std::thread> servers;
    for (int i = 0; i < 2; ++i)
      servers.emplace_back([&, i] {
        outcomes[i] = test_process::run(binary.c_str(), {"serve"}, envs[i], kHandshake + kWhoami, before_exec[i]);
      });
    for (auto& t : servers) t.join();
    chmod(s.home.data_dir().c_str(), 0755);
    if (outcomes[0].status == 126 || outcomes[1].status == 126) GTEST_SKIP() << "cannot make the setup here";

    for (const auto& o : outcomes) {
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_NE(o.out.find(R"(\"login\": \"alice\")"), std::string::npos) << o.out << o.err;
      EXPECT_EQ(o.err.find("WARN"), std::string::npos) << o.err;
    }
    EXPECT_EQ(s.token_requests(), setup == after_root ? 2u : 1u);
    EXPECT_EQ(s.saved_refresh_token(), "new-refresh");
  }
}

// Editors, `sed -i` and dotfile managers save keys.json by renaming a new file over it:
// in keys.json's own folder, or in a dotfiles folder that the keys.json of two homes (a
// host's and a development container's, say) link into. One renamed over while a
// server's renewal is out lets no second server, from either home, renew the same login
// with the same refresh token: the second waits for the first, then uses what it saved.
TEST(RenewalAcrossProcesses, AKeysJsonRenamedOverDuringARenewalLetsNoSecondRenewalThrough) {
  namespace fs = std::filesystem;
  for (bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "two homes linking one dotfile" : "keys.json in its own folder");
    auto held = fake_forge::json(200, kGrant);
    held.gate = std::make_shared<fake_forge::Gate>();
    SharedHome s(held);
    fs::path file = s.home.keys_file();
    auto second_env = s.env();
    const fs::path other = s.home.root() / "other-home";
    if (linked) {
      file = s.home.root() / "dotfiles/keys.json";
      fs::create_directories(file.parent_path());
      fs::rename(s.home.keys_file(), file);
      fs::create_symlink(file, s.home.keys_file());
      fs::create_directories(other / ".local/share/pallomere");
      fs::create_symlink(file, other / ".local/share/pallomere/keys.json");
      fs::create_directories(other / ".config/pallomere");
      fs::copy_file(s.home.config_dir() / "client_ids", other / ".config/pallomere/client_ids");
      second_env["HOME"] = other.string();
    }

    test_process::Outcome outcomes[2];
    std::thread first([&] { outcomes[0] = test_process::run(KESTRUNE_BINARY, {"serve"}, s.env(), kHandshake + kWhoami); });
    for (int i = 0; i < 500 && s.token_requests() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(s.token_requests(), 1u);
    const fs::path saved = file.string() + "~";
    test_support::TempHome::write(saved, test_support::TempHome::read(file));
    EXPECT_EQ(rename(saved.c_str(), file.c_str()), 0);
    std::thread second([&] { outcomes[1] = test_process::run(KESTRUNE_BINARY, {"serve"}, second_env, kHandshake + kWhoami); });
    std::this_thread::sleep_for(700ms);  // the second server has found the login expired and waits for the locks
    held.gate->open();
    second.join();
    first.join();

    for (const auto& o : outcomes) {
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_NE(o.out.find(R"(\"login\": \"alice\")"), std::string::npos) << o.out << o.err;
    }
    EXPECT_EQ(s.token_requests(), 1u);
    EXPECT_EQ(s.saved_refresh_token(), "new-refresh");
    if (linked) {
      EXPECT_TRUE(fs::is_symlink(s.home.keys_file()));
      EXPECT_TRUE(fs::is_symlink(other / ".local/share/pallomere/keys.json"));
    }
  }
}

// Servers waiting behind another's renewal when keys.json is deleted meanwhile (a
// logout) answer together with it, not one after another: each waits for keys.json to
// come back without holding the locks the others wait for, and then goes without the
// login, as the renewing one does.
TEST(RenewalAcrossProcesses, ServersWaitingBehindALogoutAnswerTogether) {
  using Clock = std::chrono::steady_clock;
  auto held = fake_forge::json(200, kGrant);
  held.gate = std::make_shared<fake_forge::Gate>();
  SharedHome s(held);
  constexpr int kServers = 5;
  test_process::Outcome outcomes[kServers];
  Clock::time_point answered[kServers];
  std::vector<std::thread> servers;
  auto serve = [&](int i) {
    servers.emplace_back([&, i] {
      outcomes[i] = test_process::run(KESTRUNE_BINARY, {"serve"}, s.env(), kHandshake + kWhoami);
      answered[i] = Clock::now();
    });
  };
  serve(0);
  for (int i = 0; i < 500 && s.token_requests() == 0; ++i) std::this_thread::sleep_for(10ms);
  for (int i = 1; i < kServers; ++i) serve(i);
  std::this_thread::sleep_for(1s);  // the others have loaded the login and wait for the locks
  std::filesystem::remove(s.home.keys_file());
  held.gate->open();
  for (auto& t : servers) t.join();

  for (const auto& o : outcomes) EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(s.token_requests(), 1u);
  for (int i = 1; i < kServers; ++i) {
    EXPECT_NE(outcomes[i].out.find(R"(\"login\": \"alice\")"), std::string::npos) << outcomes[i].out;
    EXPECT_LT(answered[i] - answered[0], 3s) << "server " << i;
  }
  // The logout holds for the renewing server too: its save found keys.json gone.
  std::size_t anonymous = 0;
  for (const auto& r : s.forge.requests()) anonymous += r.target == "/api/v1/user" && !r.header("Authorization");
  EXPECT_EQ(anonymous, static_cast<std::size_t>(kServers));
  EXPECT_FALSE(std::filesystem::exists(s.home.keys_file()));
}

// A server that may not write keys.json's folder saves a renewal in place, and first
// waits for the programs reading keys.json (a shared lock on its text, as the README
// tells them to take). A sync tool that renames a copy over keys.json during that wait
// does not fail the call: the save reads the file now at the path and writes the
// renewed login there.
TEST(RenewalAcrossProcesses, AnInPlaceSaveWaitingForAReaderWritesTheKeysJsonRenamedOverMeanwhile) {
  namespace fs = std::filesystem;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to serve as nobody, for whom a folder's mode counts";
  auto held = fake_forge::json(200, kGrant);
  held.gate = std::make_shared<fake_forge::Gate>();
  SharedHome s(held);
  const fs::path data = s.home.data_dir(), keys = s.home.keys_file();
  ServedAsNobody nobody(s);
  ASSERT_EQ(chmod(data.c_str(), 0555), 0);

  test_process::Outcome o;
  std::thread server([&] {
    o = test_process::run(nobody.binary.c_str(), {"serve"}, s.env(), kHandshake + kWhoami, nobody.drop);
  });
  for (int i = 0; i < 500 && s.token_requests() == 0; ++i) std::this_thread::sleep_for(10ms);
  support::UniqueFd reader(open(keys.c_str(), O_RDONLY | O_CLOEXEC));
  struct flock shared {};
  shared.l_type = F_RDLCK;
  shared.l_whence = SEEK_SET;
  shared.l_start = 0;
  shared.l_len = off_t{1} << 62;
  const bool read_locked = reader && fcntl(reader.get(), F_OFD_SETLK, &shared) == 0;
  // The forge answers now; the save then waits for the reader.
  held.gate->open();
  std::this_thread::sleep_for(300ms);
  const fs::path copy = keys.string() + ".copy";
  const std::string original = test_support::TempHome::read(keys);
  test_support::TempHome::write(copy, original);
  const bool copied = chmod(copy.c_str(), 0600) == 0 &&
                      chown(copy.c_str(), ServedAsNobody::kNobody, ServedAsNobody::kNobody) == 0;
  const bool renamed = rename(copy.c_str(), keys.c_str()) == 0;
  std::this_thread::sleep_for(200ms);
  // The reader's descriptor still names the file renamed away: once the reader lets go,
  // the save must leave it as it was.
  support::UniqueFd renamed_away(open(("/proc/self/fd/" + std::to_string(reader.get())).c_str(), O_RDONLY | O_CLOEXEC));
  reader.reset();
  server.join();
  chmod(data.c_str(), 0755);
  if (o.status == 126) GTEST_SKIP() << "cannot run kestrune as an unprivileged user here";
  std::string left(4096, '\0');
  const ssize_t n = renamed_away ? pread(renamed_away.get(), left.data(), left.size(), 0) : -1;
  left.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  EXPECT_EQ(left, original);

  EXPECT_TRUE(read_locked);
  EXPECT_TRUE(copied);
  EXPECT_TRUE(renamed);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find(R"(\"login\": \"alice\")"), std::string::npos) << o.out << o.err;
  EXPECT_EQ(o.out.find("cannot write"), std::string::npos) << o.out;
  EXPECT_EQ(s.token_requests(), 1u);
  EXPECT_EQ(s.saved_refresh_token(), "new-refresh");
}

// A server user who may enter keys.json's folder but not read it (mode 0311) cannot
// lock that folder: the log says so once, naming the folder, however often the
// process renews, and every renewal still goes through and is saved. The first grant
// expires at once, so the second call renews again.
TEST(RenewalAcrossProcesses, AFolderThatCannotBeLockedIsSaidOnceAndRenewalsGoOn) {
  namespace fs = std::filesystem;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to serve as nobody, for whom a folder's mode counts";
  nlohmann::json brief = kGrant;
  brief["expires_in"] = 0;
  SharedHome s(fake_forge::json(200, brief));
  const fs::path data = s.home.data_dir();
  ServedAsNobody nobody(s);
  ASSERT_EQ(chmod(data.c_str(), 0311), 0);
  // The second call once the first is answered: else it would share the first's renewal.
  test_process::Live child({"serve"}, s.env(), 0, nobody.drop, nobody.binary);
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(child.write(kHandshake + kWhoami));
  std::string out = test_process::Live::read_until(child.out, R"("id":2)");
  if (out.empty()) {
    chmod(data.c_str(), 0755);
    GTEST_SKIP() << "cannot run kestrune as an unprivileged user here";
  }
  ASSERT_TRUE(child.write(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"whoami"}})" "\n"));
  auto o = child.finish();
  out += o.out;
  chmod(data.c_str(), 0755);

  EXPECT_EQ(o.status, 0) << o.err;
  std::size_t answered = 0;
  for (auto at = out.find(R"(\"login\": \"alice\")"); at != std::string::npos;
       at = out.find(R"(\"login\": \"alice\")", at + 1))
    ++answered;
  EXPECT_EQ(answered, 2u) << out << o.err;
  std::vector<std::string> said;
  std::istringstream lines(o.err);
  for (std::string line; std::getline(lines, line);)
    if (line.find("a folder of the credential file cannot be locked") != std::string::npos) said.push_back(line);
  ASSERT_EQ(said.size(), 1u) << o.err;
  EXPECT_NE(said[0].find("path=\"" + data.string() + "\""), std::string::npos) << said[0];
  EXPECT_EQ(s.token_requests(), 2u);
  EXPECT_EQ(s.saved_refresh_token(), "second-refresh");
}

// A renewal whose save is bound to fail fails the call before the token request, with
// the error the save would meet, and keys.json as it was: the refresh token is not spent,
// and the same login renews once the cause is mended.
TEST(RenewalAcrossProcesses, ASaveBoundToFailSpendsNoRefreshToken) {
  namespace fs = std::filesystem;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to serve as nobody, to make a file immutable and to mount";
  enum Obstacle { read_only, immutable, full_disk };
  struct Case {
    const char* name;
    Obstacle obstacle;
    const char* error;
  } cases[] = {
      {"the server user's own keys.json, mode 0400", read_only, "Permission denied (os error 13)"},
      {"an immutable keys.json", immutable, "Operation not permitted (os error 1)"},
      {"a full disk where the new copy has no room", full_disk, "No space left on device (os error 28)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedHome s(fake_forge::json(200, kGrant));
    const fs::path keys = s.home.keys_file();
    const std::string before = test_support::TempHome::read(keys);
    std::optional<ServedAsNobody> nobody;
    std::optional<test_flags::FileFlag> flag;
    std::string binary = KESTRUNE_BINARY;
    std::function<bool()> as_user, obstacle;
    if (c.obstacle == read_only) {
      nobody.emplace(s);
      binary = nobody->binary;
      as_user = obstacle = nobody->drop;
      ASSERT_EQ(chmod(keys.c_str(), 0400), 0);
    } else if (c.obstacle == immutable) {
      flag.emplace(keys, FS_IMMUTABLE_FL);
      if (!flag->set()) GTEST_SKIP() << "cannot make a file immutable here";
    } else {
      // keys.json's folder on a file system of its own, in a mount namespace of the
      // server's own, filled up to the last page.
      obstacle = [data = s.home.data_dir().string(), keys = keys.string(), filler = (s.home.data_dir() / "filler").string(),
                  before] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("none", data.c_str(), "tmpfs", 0, "size=65536") != 0)
          return false;
        int fd = open(keys.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        bool written = fd >= 0 && write(fd, before.data(), before.size()) == static_cast<ssize_t>(before.size());
        if (fd >= 0) close(fd);
        fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        static const char block[4096] = {};
        while (fd >= 0 && write(fd, block, sizeof block) > 0) {
        }
        if (fd >= 0) close(fd);
        return written;
      };
    }
    auto o = test_process::run(binary.c_str(), {"serve"}, s.env(), kHandshake + kWhoami, obstacle);
    if (o.status == 126) GTEST_SKIP() << "cannot make the setup here";
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find(c.error), std::string::npos) << o.out << o.err;
    EXPECT_EQ(s.token_requests(), 0u);
    EXPECT_EQ(test_support::TempHome::read(keys), before);

    // Mended: the same refresh token renews.
    if (c.obstacle == read_only) {
      ASSERT_EQ(chmod(keys.c_str(), 0600), 0);
    }
    flag.reset();
    o = test_process::run(binary.c_str(), {"serve"}, s.env(), kHandshake + kWhoami, as_user);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find(R"(\"login\": \"alice\")"), std::string::npos) << o.out << o.err;
    ASSERT_EQ(s.token_requests(), 1u);
    for (const auto& r : s.forge.requests())
      if (r.target == "/login/oauth/access_token") {
        EXPECT_NE(r.body.find(R"("refresh_token":"old-refresh")"), std::string::npos) << r.body;
      }
    EXPECT_EQ(s.saved_refresh_token(), "new-refresh");
  }
}

}  // namespace
