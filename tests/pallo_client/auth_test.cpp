// The client of a stored login, and the renewal of expired OAuth logins against the
// fake forge as token endpoint.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_forge/fake_forge.hpp"
#include "pallo-client/src/keys.hpp"
#include "pallo-client/src/keys_json.hpp"
#include "pallo-client/src/renewal.hpp"
#include "pallo-client/src/url_resolve.hpp"
#include "pallo_client/temp_home.hpp"
#include "support/call_context.hpp"
#include "support/file_id.hpp"
#include "support/log.hpp"
#include "support/process_end.hpp"
#include "tests/common/as_user.hpp"
#include "tests/common/file_flags.hpp"

namespace {

// What runs as the flush of a file begins, as on a slow disk: true once it has acted,
// which ends it. Set by a test for the file it watches (see fsync below).
std::mutex flush_guard;
std::function<bool(int fd)> flush_action;
void during_flush(std::function<bool(int fd)> action) {
  std::lock_guard lock(flush_guard);
  flush_action = std::move(action);
}

}  // namespace

// The test binary's fsync stands in for the C library's, so that a test can act while
// keys.json's written text is flushed (another program's save, deterministically
// between the write and the check after it).
extern "C" int fsync(int fd) {
  static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  std::function<bool(int)> action;
  {
    std::lock_guard lock(flush_guard);
    action = flush_action;
  }
  if (action && action(fd)) during_flush({});
  return real(fd);
}

namespace {

using namespace std::chrono;
using pallo_client::keys::ApplicationLogin;
using pallo_client::keys::KeyInfo;
using pallo_client::keys::LoginInfo;
using pallo_client::keys::OAuthLogin;
using pallo_client::keys::OffsetDateTime;
using test_support::ChangingFile;
using test_support::TempHome;

const sys_time<nanoseconds> kNow = sys_days(2025y / March / 10) + 12h + 30min;
pallo_client::keys::Clock fixed_clock() {
  return [] { return kNow; };
}

const nlohmann::json kUser = {{"id", 7}, {"login", "alice"}};
const nlohmann::json kGrant = {
    {"access_token", "new-access"}, {"refresh_token", "new-refresh"}, {"token_type", "bearer"}, {"expires_in", 3600}};

// Waits up to 10 s until `state` holds: whether it does.
bool wait_for(const std::function<bool()>& state) {
  for (int i = 0; i < 10000 && !state(); ++i) std::this_thread::sleep_for(1ms);
  return state();
}

// A lock of another program's over the whole of a file (lockf, as a backup or sync tool
// takes it), held by a child process until this goes: a lock of a process, which any
// close of the file in the process holding it would let go.
struct OtherProgramsLock {
  pid_t pid = -1;
  explicit OtherProgramsLock(const std::filesystem::path& file, short type = F_WRLCK) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      int fd = ::open(file.c_str(), type == F_WRLCK ? O_RDWR : O_RDONLY);
      struct flock whole {};
      whole.l_type = type;
      whole.l_whence = SEEK_SET;
      char ok = fd >= 0 && ::fcntl(fd, F_SETLK, &whole) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      for (;;) ::pause();
    }
    char ok = 'n';
    (void)!::read(ready[0], &ok, 1);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_EQ(ok, 'y');
  }
  ~OtherProgramsLock() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  OtherProgramsLock(const OtherProgramsLock&) = delete;
  OtherProgramsLock& operator=(const OtherProgramsLock&) = delete;
};

class Renewal : public testing::Test {
 protected:
  void SetUp() override {
    base = *support::Url::parse(forge.base_url());
    key = std::string(pallo_client::url_resolve::host_name(base));
    forge.script("GET", "/api/v1/user", {fake_forge::json(200, kUser)});
  }

  // A store with one OAuth login for `at` that expires at `expiry`. Its refresh token
  // (`old_refresh`) is one no earlier renewal of this process has spent: a process never
  // sends one it has.
  KeyInfo store(const support::Url& at, sys_time<nanoseconds> expiry) {
    static int stored = 0;
    old_refresh = "old-refresh-" + std::to_string(++stored);
    KeyInfo info;
    info.hosts[std::string(pallo_client::url_resolve::host_name(at))] =
        LoginInfo{OAuthLogin{"alice", "old-access", old_refresh, OffsetDateTime::from_instant(expiry)}};
    info.aliases["al"] = "x";
    EXPECT_TRUE(info.save());
    return info;
  }
  void client_id(const std::string& line) { TempHome::write(home.config_dir() / "client_ids", line + "\n"); }

  std::vector<fake_forge::Recorded> token_requests() {
    std::vector<fake_forge::Recorded> out;
    for (auto& r : forge.requests())
      if (r.target.ends_with("login/oauth/access_token")) out.push_back(r);
    return out;
  }

  // Runs `body` with the file size limit below any keys.json, as a full disk would make
  // every save fail.
  template <class F>
  static auto with_full_disk(F body) {
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    auto saved_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = limit;
    small.rlim_cur = 16;
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto result = body();
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, saved_handler);
    return result;
  }

  // The renewal lock on keys.json taken as another program would; released when the
  // returned descriptor is closed.
  int hold_lock_file() {
    auto fd = TempHome::hold_renewal_lock(home.keys_file());
    EXPECT_TRUE(fd);
    return fd.release();
  }

  // A renewing call of `info`'s login (in `context` where given) that waits for the
  // renewal lock, held here as another server would hold it; `meanwhile` runs while it
  // waits, and lets the lock go by calling what it is given. The call's outcome.
  support::Result<rivozud::Client> renew_behind_the_lock(
      KeyInfo& info, const std::function<void(const std::function<void()>& release)>& meanwhile,
      support::CallContext* context = nullptr) {
    int other_server = hold_lock_file();
    std::optional<support::Result<rivozud::Client>> api;
    std::thread call([&] {
      std::optional<support::CallContext::Scope> scope;
      if (context) scope.emplace(*context);
      api = info.get_api(base, fixed_clock());
    });
    EXPECT_TRUE(TempHome::wait_until_folder_held(home.data_dir()));  // the call waits for the lock on the file
    bool released = false;
    meanwhile([&] {
      released = true;
      ::close(other_server);
    });
    if (!released) ::close(other_server);
    call.join();
    return std::move(*api);
  }

  std::string refresh_token_in_file() {
    auto info = KeyInfo::load();
    if (!info) return "unreadable";
    auto it = info->hosts.find(key);
    if (it == info->hosts.end()) return "no entry";
    const auto* oauth = std::get_if<OAuthLogin>(&it->second.kind);
    return oauth ? oauth->refresh_token : "not oauth";
  }

  TempHome home;
  fake_forge::FakeForge forge;
  support::Url base = *support::Url::parse("http://127.0.0.1/");
  std::string key;
  std::string old_refresh;
};

TEST_F(Renewal, ExpiredLoginIsRenewedUsedAndSaved) {
  forge.script("POST", "/login/oauth/access_token", {fake_forge::json(200, kGrant)});
  client_id(key + " the-client-id");
  KeyInfo info = store(base, kNow - 1s);

  auto api = info.get_api(base, fixed_clock());
  ASSERT_TRUE(api) << api.error().message();

  auto sent = token_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].body,
            R"({"grant_type":"refresh_token","refresh_token":")" + old_refresh +
                R"(","client_id":"the-client-id","client_secret":""})");
  EXPECT_EQ(sent[0].header("User-Agent"), std::string(pallo_client::keys::kUserAgent));
  EXPECT_EQ(sent[0].header("Authorization"), std::nullopt);
  EXPECT_TRUE(sent[0].header("Content-Type").value_or("").starts_with("application/json"));

  // The client carries the new token.
  ASSERT_TRUE(api->get("/user").record("User"));
  auto last = forge.requests().back();
  EXPECT_EQ(last.target, "/api/v1/user");
  EXPECT_EQ(last.header("Authorization"), "token new-access");
  EXPECT_EQ(last.header("User-Agent"), std::string(pallo_client::keys::kUserAgent));

  // Memory and file hold the new tokens; expiry is 60 s short of the grant.
  const OffsetDateTime expected_expiry = OffsetDateTime::from_instant(kNow + 3540s);
  EXPECT_EQ(info.host_token(base), "new-access");
  auto reloaded = KeyInfo::load();
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(*reloaded, info);
  const auto& saved = std::get<OAuthLogin>(reloaded->hosts.at(key).kind);
  EXPECT_EQ(saved.name, "alice");
  EXPECT_EQ(saved.refresh_token, "new-refresh");
  EXPECT_EQ(saved.expires_at, expected_expiry);
  EXPECT_EQ(reloaded->aliases.at("al"), "x");
  // The room reserved for the save before the token request is not kept past the text.
  struct stat st {};
  ASSERT_EQ(::stat(home.keys_file().c_str(), &st), 0);
  EXPECT_LT(st.st_blocks * 512, st.st_size + 4096);
}

// Concurrent calls that find the same login expired send one renewal between them:
// the others wait for it and use the tokens it saved. A second renewal would be
// answered with other tokens, as a forge that rotates refresh tokens does.
TEST_F(Renewal, ConcurrentCallsShareOneRenewal) {
  auto first = fake_forge::json(200, kGrant);
  first.delay = 200ms;  // every call finds the login expired while it is out
  nlohmann::json again = kGrant;
  again["access_token"] = "second-access";
  again["refresh_token"] = "second-refresh";
  forge.script("POST", "/login/oauth/access_token", {first, fake_forge::json(200, again)});
  client_id(key + " cid");
  store(base, kNow - 1s);

  constexpr int kCalls = 20;
  std::latch loaded(kCalls);
  std::vector<std::string> outcome(kCalls);
  std::vector<std::thread> calls;
  for (int i = 0; i < kCalls; ++i)
    calls.emplace_back([&, i] {
      // Each call loads its own store, as a tool call does.
      auto info = KeyInfo::load();
      loaded.arrive_and_wait();
      if (!info) return void(outcome[i] = info.error().message());
      auto api = info->get_api(base, fixed_clock());
      if (!api) return void(outcome[i] = api.error().message());
      if (!api->get("/user").record("User")) return void(outcome[i] = "the forge call failed");
      outcome[i] = info->host_token(base).value_or("no token");
    });
  for (auto& t : calls) t.join();

  for (const auto& o : outcome) EXPECT_EQ(o, "new-access");
  ASSERT_EQ(token_requests().size(), 1u);
  EXPECT_EQ(token_requests()[0].body,
            R"({"grant_type":"refresh_token","refresh_token":")" + old_refresh + R"(","client_id":"cid","client_secret":""})");
  int user_calls = 0;
  for (const auto& r : forge.requests())
    if (r.target == "/api/v1/user") {
      ++user_calls;
      EXPECT_EQ(r.header("Authorization"), "token new-access");
    }
  EXPECT_EQ(user_calls, kCalls);
  auto stored = KeyInfo::load();
  ASSERT_TRUE(stored.has_value());
  const auto& saved = std::get<OAuthLogin>(stored->hosts.at(key).kind);
  EXPECT_EQ(saved.refresh_token, "new-refresh");
  EXPECT_EQ(saved.expires_at, OffsetDateTime::from_instant(kNow + 3540s));
}

// Cancelled calls at expiry: one waiting for another's renewal gives up at once; the
// one whose renewal is out lets it finish and saves it, since the forge has spent the
// old refresh token by then.
TEST_F(Renewal, CancelledCallsLeaveTheRenewalWhole) {
  auto slow = fake_forge::json(200, kGrant);
  slow.delay = 800ms;
  forge.script("POST", "/login/oauth/access_token", {slow});
  client_id(key + " cid");
  store(base, kNow - 1s);

  support::CallContext renewing_call, waiting_call;
  std::string renewing_outcome, waiting_outcome;
  auto call = [&](support::CallContext& context, std::string& outcome) {
    support::CallContext::Scope scope(context);
    auto info = KeyInfo::load();
    auto api = info->get_api(base, fixed_clock());
    outcome = api ? info->host_token(base).value_or("no token") : api.error().message();
  };
  std::thread renewing([&] { call(renewing_call, renewing_outcome); });
  for (int i = 0; i < 500 && token_requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(token_requests().size(), 1u);
  auto t0 = std::chrono::steady_clock::now();
  std::thread waiting([&] { call(waiting_call, waiting_outcome); });
  EXPECT_TRUE(wait_for([&] { return pallo_client::keys::HostRenewal::of(key).waiting() == 1; }));
  waiting_call.cancel();
  renewing_call.cancel();
  waiting.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_EQ(waiting_outcome, rivozud::kCancelled);
  renewing.join();
  EXPECT_EQ(renewing_outcome, "new-access");
  EXPECT_EQ(token_requests().size(), 1u);
  EXPECT_EQ(std::get<OAuthLogin>(KeyInfo::load()->hosts.at(key).kind).refresh_token, "new-refresh");
}

TEST_F(Renewal, ExpiryBoundaryAndShortGrants) {
  forge.script("POST", "/login/oauth/access_token", {fake_forge::json(200, kGrant)});
  client_id(key + " cid");
  struct Case {
    sys_time<nanoseconds> expiry;
    int expires_in;
    bool renewed;
    sys_time<nanoseconds> new_expiry;
  } cases[] = {
      {kNow + 1s, 3600, false, kNow + 1s},
      {kNow, 3600, true, kNow + 3540s},
      {kNow, 60, true, kNow},
      {kNow, 30, true, kNow},
  };
  for (const auto& c : cases) {
    nlohmann::json grant = kGrant;
    grant["expires_in"] = c.expires_in;
    forge.script("POST", "/login/oauth/access_token", {fake_forge::json(200, grant)});
    forge.clear_requests();
    KeyInfo info = store(base, c.expiry);
    ASSERT_TRUE(info.get_api(base, fixed_clock()));
    EXPECT_EQ(token_requests().size(), c.renewed ? 1u : 0u) << c.expires_in;
    EXPECT_EQ(std::get<OAuthLogin>(info.hosts.at(key).kind).expires_at, OffsetDateTime::from_instant(c.new_expiry));
    EXPECT_EQ(info.host_token(base), c.renewed ? "new-access" : "old-access");
  }
}

TEST_F(Renewal, TokenEndpointIsResolvedAgainstTheBaseUrl) {
  forge.script("POST", "/git/login/oauth/access_token", {fake_forge::json(200, kGrant)});
  forge.script("POST", "/login/oauth/access_token", {fake_forge::json(200, kGrant)});
  auto with_slash = *support::Url::parse(forge.base_url() + "git/");
  auto without_slash = *support::Url::parse(forge.base_url() + "git");
  client_id(std::string(pallo_client::url_resolve::host_name(with_slash)) + " cid");

  for (const auto& [at, target] : {std::pair{with_slash, "/git/login/oauth/access_token"},
                                   std::pair{without_slash, "/login/oauth/access_token"}}) {
    forge.clear_requests();
    KeyInfo info = store(at, kNow - 1h);
    ASSERT_TRUE(info.get_api(at, fixed_clock())) << at.href();
    auto sent = token_requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, target);
  }
}

// The token request goes out on a connection of its own: a kept connection that had
// died would fail it with no second attempt, and the calls waiting on it too.
TEST_F(Renewal, TokenRequestTakesAConnectionOfItsOwn) {
  forge.script("POST", "/login/oauth/access_token", {fake_forge::json(200, kGrant)});
  forge.script("GET", "/api/v1/version", {fake_forge::json(200, {{"version", "1"}})});
  client_id(key + " cid");
  auto anonymous = rivozud::Client::create(base, std::nullopt, "test");
  ASSERT_TRUE(anonymous);
  ASSERT_TRUE(anonymous->get("/version", {}).raw_json());
  ASSERT_EQ(forge.connections(), 1u);
  KeyInfo info = store(base, kNow - 1s);
  ASSERT_TRUE(info.get_api(base, fixed_clock()));
  EXPECT_EQ(token_requests().size(), 1u);
  EXPECT_EQ(forge.connections(), 2u);
}

TEST_F(Renewal, FailuresLeaveStoreAndFileUnchanged) {
  client_id(key + " cid");
  struct Case {
    fake_forge::Answer answer;
    std::string message;
  } cases[] = {
      {fake_forge::json(400, {{"error", "invalid_grant"}, {"error_description", "refresh token revoked"}}),
       "api error: refresh token revoked"},
      {fake_forge::json(500, {{"message", "boom"}}), "unexpected status code 500 Internal Server Error"},
      {fake_forge::json(200, {{"access_token", "a"}}), "error decoding response body: missing field `refresh_token`"},
      {fake_forge::raw(200, "not json"), "error decoding response body: expected a JSON object"},
  };
  for (const auto& c : cases) {
    forge.script("POST", "/login/oauth/access_token", {c.answer});
    forge.clear_requests();
    KeyInfo info = store(base, kNow - 1s);
    const KeyInfo before = info;
    const std::string file_before = TempHome::read(home.keys_file());
    auto api = info.get_api(base, fixed_clock());
    ASSERT_FALSE(api) << c.message;
    EXPECT_EQ(api.error().message(), c.message);
    EXPECT_EQ(api.error().chain().size(), 1u);
    EXPECT_EQ(info, before);
    EXPECT_EQ(TempHome::read(home.keys_file()), file_before);
    // Only the token endpoint was asked.
    for (const auto& r : forge.requests()) EXPECT_EQ(r.target, "/login/oauth/access_token");
  }
}

// Once the forge has answered, the old refresh token is spent: the renewed login is
// saved even when the call cannot use it (a token no header can carry).
TEST_F(Renewal, AnsweredRenewalIsSavedEvenWhenItsTokenIsUnusable) {
  forge.script("POST", "/login/oauth/access_token",
               {fake_forge::json(200, {{"access_token", "new-accèss"}, {"refresh_token", "new-refresh"},
                                       {"token_type", "bearer"}, {"expires_in", 3600}})});
  client_id(key + " cid");
  KeyInfo info = store(base, kNow - 1s);
  auto api = info.get_api(base, fixed_clock());
  ASSERT_FALSE(api);
  EXPECT_EQ(api.error().message(), "API key should be ascii");
  auto file = KeyInfo::load();
  ASSERT_TRUE(file);
  const auto& saved = std::get<OAuthLogin>(file->hosts.at(key).kind);
  EXPECT_EQ(saved.refresh_token, "new-refresh");
  EXPECT_EQ(saved.token, "new-accèss");
}

// A save that fails (here: the file size limit, as a full disk would) fails the call,
// but the renewed login serves the next calls of the process, which save it again;
// the spent refresh token is never sent again.
TEST_F(Renewal, UnsavedRenewalServesLaterCallsAndIsSavedAgain) {
  nlohmann::json rotated = kGrant;
  rotated["access_token"] = "other-access";
  rotated["refresh_token"] = "other-refresh";
  forge.script("POST", "/login/oauth/access_token", {fake_forge::json(200, kGrant), fake_forge::json(200, rotated)});
  client_id(key + " cid");
  store(base, kNow - 1s);
  const std::string file_before = TempHome::read(home.keys_file());

  auto during = KeyInfo::load();
  auto [first, served] = with_full_disk([&] {
    auto first = KeyInfo::load()->get_api(base, fixed_clock());
    // While the save still fails, a later call is served by the login kept in memory.
    during = KeyInfo::load();
    auto served = during->get_api(base, fixed_clock());
    return std::pair(std::move(first), std::move(served));
  });
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "File too large (os error 27)");
  ASSERT_TRUE(served) << served.error().message();
  EXPECT_EQ(during->host_token(base), "new-access");
  EXPECT_EQ(TempHome::read(home.keys_file()), file_before);

  auto later = KeyInfo::load();
  auto api = later->get_api(base, fixed_clock());
  ASSERT_TRUE(api) << api.error().message();
  EXPECT_EQ(later->host_token(base), "new-access");
  EXPECT_EQ(token_requests().size(), 1u);
  EXPECT_EQ(std::get<OAuthLogin>(KeyInfo::load()->hosts.at(key).kind).refresh_token, "new-refresh");
}

// The save replaces the renewed login only: a login that another program wrote while
// the renewal was out stays.
TEST_F(Renewal, SaveKeepsWhatOthersWroteDuringTheRenewal) {
  auto slow = fake_forge::json(200, kGrant);
  slow.delay = 400ms;
  forge.script("POST", "/login/oauth/access_token", {slow});
  client_id(key + " cid");
  KeyInfo info = store(base, kNow - 1s);
  std::thread call([&] { EXPECT_TRUE(info.get_api(base, fixed_clock())); });
  for (int i = 0; i < 500 && token_requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  KeyInfo changed = *KeyInfo::load();
  changed.hosts["other.example"] = LoginInfo{ApplicationLogin{"bob", "bob-token"}};
  changed.aliases["new"] = "y";
  ASSERT_TRUE(changed.save());
  call.join();

  auto now_in_file = KeyInfo::load();
  ASSERT_TRUE(now_in_file);
  EXPECT_EQ(now_in_file->hosts.at("other.example"), (LoginInfo{ApplicationLogin{"bob", "bob-token"}}));
  EXPECT_EQ(now_in_file->aliases.at("new"), "y");
  EXPECT_EQ(std::get<OAuthLogin>(now_in_file->hosts.at(key).kind).refresh_token, "new-refresh");
}

// Calls that waited for a renewal that failed share its error: the token endpoint is
// asked once.
TEST_F(Renewal, CallsBehindAFailedRenewalShareItsError) {
  auto failing = fake_forge::json(500, {{"message", "down"}});
  failing.delay = 300ms;
  forge.script("POST", "/login/oauth/access_token", {failing});
  client_id(key + " cid");
  store(base, kNow - 1s);

  constexpr int kCalls = 10;
  std::latch loaded(kCalls);
  std::vector<std::string> outcome(kCalls);
  std::vector<std::thread> calls;
  auto t0 = steady_clock::now();
  for (int i = 0; i < kCalls; ++i)
    calls.emplace_back([&, i] {
      auto info = KeyInfo::load();
      loaded.arrive_and_wait();
      auto api = info->get_api(base, fixed_clock());
      outcome[i] = api ? "renewed" : api.error().message();
    });
  for (auto& t : calls) t.join();
  for (const auto& o : outcome) EXPECT_EQ(o, "unexpected status code 500 Internal Server Error");
  EXPECT_EQ(token_requests().size(), 1u);
  EXPECT_LT(steady_clock::now() - t0, 2s);
}

// A token endpoint that never answers holds the renewal only until its stall limit:
// the renewing call and the call waiting for it fail, and a later call renews again.
TEST_F(Renewal, UnansweredRenewalEndsAtTheStallLimit) {
  auto never = fake_forge::json(200, kGrant);
  never.delay = 10min;
  forge.script("POST", "/login/oauth/access_token", {never, fake_forge::json(200, kGrant)});
  client_id(key + " cid");
  store(base, kNow - 1s);
  auto call = [&](std::string& outcome) {
    auto info = KeyInfo::load();
    auto api = info->get_api(base, fixed_clock(), 1s);
    outcome = api ? info->host_token(base).value_or("no token") : api.error().message();
  };

  std::string renewing, waiting, later;
  auto t0 = steady_clock::now();
  std::thread first([&] { call(renewing); });
  for (int i = 0; i < 500 && token_requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  std::thread second([&] { call(waiting); });
  first.join();
  second.join();
  // libcurl averages the transfer speed over a few seconds, the request's own bytes
  // included, so the limit runs out a little later than its length.
  EXPECT_LT(steady_clock::now() - t0, 10s);
  const std::string stalled = "the token endpoint did not answer (nothing arrived for 1 s)";
  EXPECT_EQ(renewing, stalled);
  EXPECT_EQ(waiting, stalled);
  call(later);
  EXPECT_EQ(later, "new-access");
  EXPECT_EQ(token_requests().size(), 2u);
}

TEST_F(Renewal, ClientIdProblemsStopBeforeAnyRequest) {
  KeyInfo info = store(base, kNow - 1s);
  auto api = info.get_api(base, fixed_clock());
  ASSERT_FALSE(api);
  EXPECT_EQ(api.error().message(), "Can't refresh token: no client info for " + forge.base_url() + ".");

  client_id("# ids\n" + key);
  api = info.get_api(base, fixed_clock());
  ASSERT_FALSE(api);
  EXPECT_EQ(api.error().message(), "missing client id on line 2");
  EXPECT_TRUE(forge.requests().empty());
}

TEST_F(Renewal, UserInfoOfTheForgeUrlStaysOutOfMessages) {
  auto with_secret = *support::Url::parse("http://alice:hunter2@127.0.0.1:" + std::to_string(forge.port()) + "/");
  KeyInfo info = store(with_secret, kNow - 1s);
  auto api = info.get_api(with_secret, fixed_clock());
  ASSERT_FALSE(api);
  EXPECT_EQ(api.error().message(), "Can't refresh token: no client info for " + forge.base_url() + ".");
}

TEST_F(Renewal, LoginsWithoutRenewal) {
  // No login: anonymous, but with the user agent; nothing is written.
  KeyInfo empty;
  auto api = empty.get_api(base, fixed_clock());
  ASSERT_TRUE(api);
  ASSERT_TRUE(api->get("/user").record("User"));
  auto sent = forge.requests().back();
  EXPECT_EQ(sent.header("Authorization"), std::nullopt);
  EXPECT_EQ(sent.header("User-Agent"), std::string(pallo_client::keys::kUserAgent));
  EXPECT_FALSE(std::filesystem::exists(home.keys_file()));

  // An application token is used as stored, never renewed.
  KeyInfo app;
  app.hosts[key] = LoginInfo{ApplicationLogin{"n", "app-token"}};
  api = app.get_api(base, fixed_clock());
  ASSERT_TRUE(api);
  ASSERT_TRUE(api->get("/user").record("User"));
  EXPECT_EQ(forge.requests().back().header("Authorization"), "token app-token");
  EXPECT_TRUE(token_requests().empty());

  // A token a header cannot carry, and a forge that is not http(s).
  app.hosts[key] = LoginInfo{ApplicationLogin{"n", "bad\ntoken"}};
  api = app.get_api(base, fixed_clock());
  ASSERT_FALSE(api);
  EXPECT_EQ(api.error().message(), "API key should be ascii");
  auto ftp = *support::Url::parse("ftp://127.0.0.1/");
  api = empty.get_api(ftp, fixed_clock());
  ASSERT_FALSE(api);
  EXPECT_EQ(api.error().message(), "scheme must be http or https");
}

// The process state these tests change (the exit's wait ends all renewals, the logger
// and its once-only warnings) is the child's alone: each runs in a process of its own.
class RenewalProcess : public Renewal {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Renewal::SetUp();
    child_home = home.root();
  }
  // Log lines go to a pipe (a file would be cut by the file size limit of a full disk);
  // the returned function reads what has arrived.
  std::function<std::string()> install_log() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) finish("no pipe");
    support::log::Options options;
    options.color = false;
    options.fd = fds[1];
    support::log::install(options);
    return [fd = fds[0]] {
      std::string out;
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
      return out;
    };
  }
  // A renewal whose save fails (the disk full): its login is kept in memory only.
  void keep_a_renewed_login_in_memory() {
    forge.script("POST", "/login/oauth/access_token", {fake_forge::json(200, kGrant)});
    client_id(key + " cid");
    store(base, kNow - 1s);
    auto first = with_full_disk([&] { return KeyInfo::load()->get_api(base, fixed_clock()); });
    if (first) finish("the save did not fail");
  }
  // Ends the child: 0 when `failure` is empty, else 1 with the failure on stderr.
  [[noreturn]] static void finish(const std::string& failure) {
    if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
    std::fflush(nullptr);
    // The child's own home goes with it: _Exit runs no destructor.
    std::error_code ec;
    std::filesystem::remove_all(child_home, ec);
    std::_Exit(failure.empty() ? 0 : 1);
  }
  static inline std::filesystem::path child_home;
};

// A renewed login whose save failed is saved by the exit once the obstacle is gone, but
// only over the spent login it replaces; also where something else stands at keys.json
// for a while (a link the owner rule refuses, a FIFO, a link loop, which keys.json cannot
// even be resolved through, as the exit begins or once it has waited for another
// program's lock): the exit's save waits it out within its bound, as it waits for a
// missing keys.json. A save that fails again (the disk still full, keys.json now broken,
// with a token where the reader quotes it) is logged, without a secret, and the exit
// goes on.
TEST_F(RenewalProcess, LoginKeptInMemoryIsSavedAtExit) {
  namespace fs = std::filesystem;
  enum Meanwhile { obstacle_removed, entry_replaced, refused_link_for_1s, fifo_for_1s, link_loop_for_1s,
                   link_loop_behind_a_lock, disk_still_full, broken_quoting_a_token };
  for (Meanwhile meanwhile : {obstacle_removed, entry_replaced, refused_link_for_1s, fifo_for_1s, link_loop_for_1s,
                              link_loop_behind_a_lock, disk_still_full, broken_quoting_a_token}) {
    if (meanwhile == refused_link_for_1s && ::geteuid() != 0) continue;  // needs root to give a link away
    auto child = [&] {
          auto log = install_log();
          keep_a_renewed_login_in_memory();
          const LoginInfo other{OAuthLogin{"alice", "other-access", "other-refresh", OffsetDateTime::from_instant(kNow + 1h)}};
          if (meanwhile == entry_replaced) {
            KeyInfo changed = *KeyInfo::load();
            changed.hosts[key] = other;
            if (!changed.save()) finish("could not change keys.json");
          }
          if (meanwhile == broken_quoting_a_token)
            TempHome::write(home.keys_file(), R"({"hosts": {")" + key + R"(": "quoted-secret-token"}})");
          // Put aside for 1 s: a link of another user's to a file of root's (the owner rule
          // refuses it, and the file is never written), a FIFO, or a link to itself.
          const fs::path aside = home.keys_file().string() + ".aside", roots = home.root() / "roots.json";
          std::thread back;
          if (meanwhile == link_loop_behind_a_lock) {
            // Found as it should be, then, while the exit waits for another program's
            // renewal lock, a link loop in its place for 1 s, and the lock let go.
            int other_program = hold_lock_file();
            back = std::thread([&, other_program] {
              TempHome::wait_until_folder_held(home.data_dir());  // the exit waits for the file's lock
              fs::rename(home.keys_file(), aside);
              fs::create_symlink("keys.json", home.keys_file());
              ::close(other_program);
              std::this_thread::sleep_for(1s);
              fs::remove(home.keys_file());
              fs::rename(aside, home.keys_file());
            });
          }
          if (meanwhile == refused_link_for_1s || meanwhile == fifo_for_1s || meanwhile == link_loop_for_1s) {
            fs::rename(home.keys_file(), aside);
            if (meanwhile == fifo_for_1s) {
              if (::mkfifo(home.keys_file().c_str(), 0600) != 0) finish("no FIFO");
            } else if (meanwhile == link_loop_for_1s) {
              fs::create_symlink("keys.json", home.keys_file());
            } else {
              TempHome::write(roots, "root's");
              fs::create_symlink(roots, home.keys_file());
              if (::lchown(home.keys_file().c_str(), test_user::kNobody, test_user::kNogroup) != 0) finish("no lchown");
            }
            back = std::thread([&] {
              std::this_thread::sleep_for(1s);
              fs::remove(home.keys_file());
              fs::rename(aside, home.keys_file());
            });
          }
          auto t0 = steady_clock::now();
          bool settled = meanwhile == disk_still_full ? with_full_disk([] { return pallo_client::keys::wait_for_renewals(1s); })
                                                      : pallo_client::keys::wait_for_renewals(1s);
          if (back.joinable()) back.join();
          if (!settled) finish("a renewal was still unsaved");
          if (meanwhile == refused_link_for_1s && TempHome::read(roots) != "root's") finish("root's file was written");
          // A keys.json that cannot be read may be a save under way: the exit waits it out
          // within its bound.
          const auto bound = meanwhile == broken_quoting_a_token ? pallo_client::keys::kKeptLoginLockWait + 1s : 3s;
          if (steady_clock::now() - t0 > bound) finish("the exit waited too long");
          const std::string expected = meanwhile == obstacle_removed || meanwhile == refused_link_for_1s ||
                                               meanwhile == fifo_for_1s || meanwhile == link_loop_for_1s ||
                                               meanwhile == link_loop_behind_a_lock
                                           ? "new-refresh"
                                       : meanwhile == entry_replaced         ? "other-refresh"
                                       : meanwhile == broken_quoting_a_token ? "unreadable"
                                                                             : old_refresh;
          if (refresh_token_in_file() != expected) finish("keys.json holds " + refresh_token_in_file());
          std::string lines = log();
          bool warned = lines.find("could not be saved") != std::string::npos;
          if (warned != (meanwhile == disk_still_full || meanwhile == broken_quoting_a_token)) finish("log: " + lines);
          if (warned && lines.find(key) == std::string::npos) finish("the host is not named: " + lines);
          for (const std::string& secret :
               {std::string("new-access"), std::string("new-refresh"), old_refresh, std::string("quoted-secret-token")})
            if (lines.find(secret) != std::string::npos) finish("a secret was logged: " + lines);
          if (token_requests().size() != 1) finish("token requests: " + std::to_string(token_requests().size()));
          finish("");
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "") << meanwhile;
  }
}

// The exit's save of a login kept in memory is not skipped for a call of this process
// that holds the host's renewal (one that would use the kept login leads a renewal to
// save it, and here waits for the lock on keys.json, held by another program): it waits for
// the call to let go, then for the lock, both within kKeptLoginLockWait; a save that
// does not happen within it is logged, naming the host.
TEST_F(RenewalProcess, ExitSaveOfAKeptLoginWaitsForTheCallHoldingTheRenewal) {
  using pallo_client::keys::kKeptLoginLockWait;
  struct Case {
    const char* name;
    std::optional<milliseconds> cancel_call, release_lock;  // after the exit begins; none: not before it ends
    const char* error;                                      // the warning's; none: the login is saved
  } cases[] = {
      {"call cancelled, then the lock released", 300ms, 800ms, nullptr},
      {"call cancelled late, the lock kept", 2s, std::nullopt,
       "another program holding keys.json did not end its renewal"},
      {"call holding on", std::nullopt, std::nullopt, "the renewal was still held by a call"},
  };
  for (const auto& c : cases) {
    auto child = [&] {
      auto log = install_log();
      keep_a_renewed_login_in_memory();
      int other_program = hold_lock_file();
      support::CallContext call;
      std::thread holder([&] {
        support::CallContext::Scope scope(call);
        (void)KeyInfo::load()->get_api(base, fixed_clock());
      });
      // The call holds the renewal, waiting for the lock.
      if (!TempHome::wait_until_folder_held(home.data_dir())) finish("the call never waited for the lock");

      const auto t0 = steady_clock::now();
      std::thread meanwhile([&] {
        if (c.cancel_call) {
          std::this_thread::sleep_until(t0 + *c.cancel_call);
          call.cancel();
        }
        if (c.release_lock) {
          std::this_thread::sleep_until(t0 + *c.release_lock);
          ::close(other_program);
        }
      });
      if (!pallo_client::keys::wait_for_renewals(1s)) finish("a renewal was still unsaved");
      const auto took = steady_clock::now() - t0;
      meanwhile.join();
      if (took > kKeptLoginLockWait + 1s)
        finish("the exit took " + std::to_string(duration_cast<milliseconds>(took).count()) + " ms");
      const std::string expected = c.error ? old_refresh : "new-refresh";
      if (refresh_token_in_file() != expected) finish("keys.json holds " + refresh_token_in_file());
      std::string lines = log();
      const bool warned = lines.find("could not be saved to keys.json and is lost") != std::string::npos;
      if (warned != (c.error != nullptr)) finish("log: " + lines);
      if (warned && (lines.find(key) == std::string::npos || lines.find(c.error) == std::string::npos))
        finish("log: " + lines);
      for (const std::string& secret : {std::string("new-access"), std::string("new-refresh"), old_refresh})
        if (lines.find(secret) != std::string::npos) finish("a secret was logged: " + lines);
      if (token_requests().size() != 1) finish("token requests: " + std::to_string(token_requests().size()));
      finish("");
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "") << c.name;
  }
}

// The process's end (support::process_end::finish, all that main calls) waits for a
// renewal under way, even one whose call was cancelled, and saves it; after that no
// renewal starts.
TEST_F(RenewalProcess, ProcessEndWaitsForTheRenewalUnderWay) {
  auto child = [&] {
    auto slow = fake_forge::json(200, kGrant);
    slow.delay = 800ms;
    forge.script("POST", "/login/oauth/access_token", {slow});
    client_id(key + " cid");
    store(base, kNow - 1s);
    support::CallContext call;
    std::thread renewing([&] {
      support::CallContext::Scope scope(call);
      (void)KeyInfo::load()->get_api(base, fixed_clock());
    });
    for (int i = 0; i < 500 && token_requests().empty(); ++i) std::this_thread::sleep_for(10ms);
    call.cancel();
    support::process_end::finish();
    std::string saved = refresh_token_in_file();
    renewing.join();
    if (saved != "new-refresh") finish("keys.json holds " + saved + " once the process's end is done");
    // Written as another program would: this process makes no new file any more.
    KeyInfo expired;
    expired.hosts[key] = LoginInfo{OAuthLogin{"alice", "a", "r", OffsetDateTime::from_instant(kNow - 1s)}};
    TempHome::write(home.keys_file(), expired.render());
    auto late = KeyInfo::load()->get_api(base, fixed_clock());
    if (late || late.error().message() != rivozud::kCancelled) finish("a renewal started at the end");
    if (token_requests().size() != 1) finish("token requests: " + std::to_string(token_requests().size()));
    finish("");
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

// Under the lock, the call uses what keys.json holds then, never the expired login it
// read before it waited, whose refresh token another server may have spent: a new login
// (renewed by another server, or pallo logged in again) is used as it is, and without
// an entry (pallo logged out) the call goes anonymous and the entry stays away. A
// keys.json that a program saving it without a lock (the pallo client: truncate, then
// write) has cut, or that is moved away for a moment, just as the lock is let go, is
// read again until the text is back (the call read a whole keys.json before it waited:
// an unreadable one now is a save under way, however long it holds still); one that
// stays cut, or holds JSON of another shape, fails the call with the load's own text at
// the end of the call's window. None of them sends a token request.
TEST_F(Renewal, UnderTheLockTheFileEntryDecides) {
  namespace fs = std::filesystem;
  forge.script("POST", "/login/oauth/access_token", {fake_forge::json(200, kGrant)});
  client_id(key + " cid");
  const LoginInfo fresh{OAuthLogin{"alice", "fresh-access", "fresh-refresh", OffsetDateTime::from_instant(kNow + 1h)}};
  enum Meanwhile { new_login, logged_out, cut_then_written, moved_away_and_back, cut_for_good, another_shape };
  for (Meanwhile meanwhile : {new_login, logged_out, cut_then_written, moved_away_and_back, cut_for_good, another_shape}) {
    SCOPED_TRACE(meanwhile);
    forge.clear_requests();
    store(base, kNow - 1s);
    auto info = KeyInfo::load();
    steady_clock::time_point released;
    auto api = renew_behind_the_lock(*info, [&](const std::function<void()>& release) {
      KeyInfo changed = *KeyInfo::load();
      if (meanwhile == logged_out) changed.hosts.erase(key);
      else changed.hosts[key] = fresh;
      ASSERT_TRUE(changed.save());
      const std::string text = TempHome::read(home.keys_file());
      const fs::path away = home.data_dir() / "keys.json.away";
      if (meanwhile == moved_away_and_back) fs::rename(home.keys_file(), away);
      if (meanwhile == cut_then_written || meanwhile == cut_for_good) fs::resize_file(home.keys_file(), 0);
      if (meanwhile == another_shape) TempHome::write(home.keys_file(), R"({"hosts": []})");
      released = steady_clock::now();
      release();
      if (meanwhile == cut_then_written) {
        std::this_thread::sleep_for(500ms);  // a slow save under way, preempted between its cut and its write
        TempHome::write(home.keys_file(), text);
      }
      if (meanwhile == moved_away_and_back) {
        std::this_thread::sleep_for(300ms);
        fs::rename(away, home.keys_file());
      }
    });

    EXPECT_TRUE(token_requests().empty());
    if (meanwhile == cut_for_good || meanwhile == another_shape) {
      ASSERT_FALSE(api);
      EXPECT_EQ(api.error().message(), meanwhile == cut_for_good
                                           ? "EOF while parsing a value at line 1 column 0"
                                           : "invalid type: sequence, expected a map at line 1 column 11");
      const auto took = steady_clock::now() - released;
      EXPECT_GT(took, pallo_client::keys::kSettleWait - 200ms);
      EXPECT_LT(took, pallo_client::keys::kSettleWait + 500ms);
      continue;
    }
    const bool anonymous = meanwhile == logged_out;
    ASSERT_TRUE(api) << api.error().message();
    ASSERT_TRUE(api->get("/user").record("User"));
    EXPECT_EQ(forge.requests().back().header("Authorization"),
              anonymous ? std::nullopt : std::optional<std::string>("token fresh-access"));
    EXPECT_EQ(info->host_token(base), anonymous ? std::nullopt : std::optional<std::string>("fresh-access"));
    EXPECT_EQ(refresh_token_in_file(), anonymous ? "no entry" : "fresh-refresh");
    EXPECT_EQ(KeyInfo::load()->aliases.at("al"), "x");
  }
}

// As the forge answers, another program is in the middle of keys.json: it has cut it
// (the pallo client's save: truncate, then write), or something else stands in its
// place for a while (a folder, a FIFO, a link loop, a file past 16 MiB); or, written in
// place, it empties keys.json to write its own text after the save read it, or while
// the save's text is flushed. The login is at stake now: the save waits it out within a
// window of its own from the answer, then reads, merges and writes again, on either
// route, and the renewed login lands in keys.json before the call answers rather than
// in memory only, also where the call's own window was all but used up before the
// forge was asked. Written in place, the save never writes over a text it did not read,
// which that program's write would then land on. A cut that outlasts the save's window
// fails the call; the exit's save, within its own bound (5 s from its start), then
// writes the login.
TEST_F(RenewalProcess, TheSaveWaitsOutWhatAnotherProgramDoesToKeysJsonAsTheForgeAnswers) {
  namespace fs = std::filesystem;
  enum Meanwhile {
    cut,
    folder,
    fifo,
    link_loop,
    too_large,
    emptied_after_the_read,
    emptied_during_the_flush,
    rewritten_during_the_flush,  // the old text, compacted and padded to the new one's length
  };
  struct Case {
    const char* name;
    Meanwhile meanwhile;
    milliseconds away;  // until keys.json's text is back
    bool in_place;      // keys.json in an immutable folder, written in place
    bool used_window;   // the call's window all but over before the token request
    bool call_saves;    // else the exit does
  } cases[] = {
      {"cut for 1 s", cut, 1s, false, false, true},
      {"cut for 1 s, in place", cut, 1s, true, false, true},
      {"cut for 1 s, the call's window used", cut, 1s, false, true, true},
      {"a folder in its place for 1 s", folder, 1s, false, false, true},
      {"a FIFO in its place for 1 s", fifo, 1s, false, false, true},
      {"a link loop in its place for 1 s", link_loop, 1s, false, false, true},
      {"a file past 16 MiB in its place for 1 s", too_large, 1s, false, false, true},
      {"in place, emptied after the save read it, its text back after 1 s", emptied_after_the_read, 1s, true, false,
       true},
      {"in place, emptied while the save's text is flushed, its text back after 0.5 s", emptied_during_the_flush,
       500ms, true, false, true},
      {"in place, rewritten at the same length while the save's text is flushed", rewritten_during_the_flush, 0ms,
       true, false, true},
      {"cut for 3.5 s, past the save's window", cut, 3500ms, false, false, false},
      {"cut for 4.5 s, past the save's window but within the exit's", cut, 4500ms, false, false, false},
  };
  // The rows in place need a folder whose flags can be set (root, a file system that has them).
  const bool can_fix_folders = [] {
    TempHome scratch;
    std::filesystem::create_directories(scratch.data_dir());
    test_flags::FileFlag flag(scratch.data_dir(), FS_IMMUTABLE_FL);
    return flag.set();
  }();
  for (const auto& c : cases) {
    if (c.in_place && !can_fix_folders) {
      std::printf("[ SKIPPED  ] %s: a folder's flags cannot be set here\n", c.name);
      continue;
    }
    auto child = [&] {
      auto log = install_log();
      std::optional<test_flags::FileFlag> fixed;
      const std::string failure = [&]() -> std::string {
        auto held = fake_forge::json(200, kGrant);
        held.gate = std::make_shared<fake_forge::Gate>();
        forge.script("POST", "/login/oauth/access_token", {held});
        client_id(key + " cid");
        store(base, kNow - 1s);
        const fs::path keys = home.keys_file(), aside = keys.string() + ".aside";
        const std::string text = TempHome::read(keys);
        const auto keys_inode = support::file_at(keys, /*follow=*/false);
        if (c.in_place) {
          fixed.emplace(home.data_dir(), FS_IMMUTABLE_FL);
          if (!fixed->set()) return "the folder's flags could not be set";
        }
        // Another program's truncate-then-write, its text back `away` after the cut.
        std::thread writer;
        auto empty_then_write = [&] {
          writer = std::thread([&, fd = support::UniqueFd(::open(keys.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC))] {
            std::this_thread::sleep_for(c.away);
            (void)!::write(fd.get(), text.data(), text.size());
          });
        };
        std::optional<pallo_client::keys::HookScope> hook;
        bool emptied = false;
        if (c.meanwhile == emptied_after_the_read) hook.emplace(pallo_client::keys::set_save_hook([&] {
          if (!std::exchange(emptied, true)) empty_then_write();
        }));
        if (c.meanwhile == emptied_during_the_flush) during_flush([&](int fd) {
          if (support::file_of(fd) != **keys_inode) return false;
          empty_then_write();
          return true;
        });
        if (c.meanwhile == rewritten_during_the_flush) during_flush([&](int fd) {
          struct stat st {};
          if (support::file_of(fd) != **keys_inode || ::fstat(fd, &st) != 0) return false;
          std::string same_length = nlohmann::json::parse(text).dump();
          same_length.resize(static_cast<std::size_t>(st.st_size), ' ');
          support::UniqueFd theirs(::open(keys.c_str(), O_WRONLY | O_CLOEXEC));
          (void)!::pwrite(theirs.get(), same_length.data(), same_length.size(), 0);
          return true;
        });

        std::optional<support::Result<rivozud::Client>> api;
        auto settle = pallo_client::keys::Settle::for_call();
        if (c.used_window) settle.waited_since(steady_clock::now() - pallo_client::keys::kSettleWait + 100ms);
        std::thread call([&] { api = KeyInfo::load()->get_api(base, settle, fixed_clock()); });
        if (!wait_for([&] { return !token_requests().empty(); })) return "no token request";
        if (c.meanwhile == cut) {
          fs::resize_file(keys, 0);
          writer = std::thread([&] {
            std::this_thread::sleep_for(c.away);
            TempHome::write(keys, text);
          });
        } else if (c.meanwhile != emptied_after_the_read && c.meanwhile != emptied_during_the_flush &&
                   c.meanwhile != rewritten_during_the_flush) {
          fs::rename(keys, aside);
          if (c.meanwhile == folder) fs::create_directory(keys);
          if (c.meanwhile == fifo) ::mkfifo(keys.c_str(), 0600);
          if (c.meanwhile == link_loop) fs::create_symlink("keys.json", keys);
          if (c.meanwhile == too_large) {
            TempHome::write(keys, "{}");
            fs::resize_file(keys, (16u << 20) + 1);  // sparse: costs no disk
          }
          writer = std::thread([&] {
            std::this_thread::sleep_for(c.away);
            fs::remove(keys);
            fs::rename(aside, keys);
          });
        }
        held.gate->open();
        call.join();
        std::string failed;
        if (c.call_saves) {
          if (writer.joinable()) writer.join();  // a mix of two texts would show now
          if (!*api) failed = "the call failed: " + (*api).error().message();
          else if (refresh_token_in_file() != "new-refresh") failed = "keys.json holds " + refresh_token_in_file();
        } else if (*api) {
          failed = "the call's save did not fail";
        } else if ((*api).error().message() != "EOF while parsing a value at line 1 column 0") {
          failed = "the call failed with " + (*api).error().message();
        } else if (!pallo_client::keys::wait_for_renewals(1s)) {
          failed = "a renewal was still unsaved";
        } else if (refresh_token_in_file() != "new-refresh") {
          failed = "after the exit, keys.json holds " + refresh_token_in_file();
        }
        if (writer.joinable()) writer.join();
        if (!failed.empty()) return failed;
        if (KeyInfo::load()->aliases.at("al") != "x") return "the alias is gone";
        if (log().find("could not be saved") != std::string::npos) return "the login was lost";
        if (token_requests().size() != 1) return "token requests: " + std::to_string(token_requests().size());
        return "";
      }();
      fixed.reset();
      finish(failure);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "") << c.name;
  }
}

// However a call's waits on keys.json add up, it waits one window in all: here the lock
// waits for a keys.json moved away as it is let go, and the re-read then for one put
// back cut and still changing. The call fails at the end of the first window, sending
// no token request.
TEST_F(Renewal, ACallsWaitsOnKeysJsonShareOneWindow) {
  namespace fs = std::filesystem;
  forge.script("POST", "/login/oauth/access_token", {fake_forge::json(200, kGrant)});
  client_id(key + " cid");
  store(base, kNow - 1s);
  auto info = KeyInfo::load();
  steady_clock::time_point released;
  std::optional<ChangingFile> changing;
  auto api = renew_behind_the_lock(*info, [&](const std::function<void()>& release) {
    fs::rename(home.keys_file(), home.root() / "away.json");
    released = steady_clock::now();
    release();
    std::this_thread::sleep_for(1500ms);
    changing.emplace(home.keys_file());
  });
  const auto took = steady_clock::now() - released;
  changing.reset();

  ASSERT_FALSE(api);
  EXPECT_LT(took, pallo_client::keys::kSettleWait + 500ms);
  EXPECT_TRUE(token_requests().empty());
}

// The call's load shares the window too: a load that waited out another program's save
// for most of it leaves the renewal only the rest.
TEST_F(Renewal, ACallsLoadAndRenewalShareOneWindow) {
  namespace fs = std::filesystem;
  forge.script("POST", "/login/oauth/access_token", {fake_forge::json(200, kGrant)});
  client_id(key + " cid");
  store(base, kNow - 1s);
  const std::string text = TempHome::read(home.keys_file());
  auto settle = pallo_client::keys::Settle::for_call();
  const auto start = steady_clock::now();
  std::optional<support::Result<KeyInfo>> info;
  TempHome::write(home.keys_file(), "");  // cut before the load reads it
  {
    std::thread load;
    {
      ChangingFile changing(home.keys_file());
      load = std::thread([&] { info = KeyInfo::load(settle); });
      std::this_thread::sleep_for(1500ms);
    }
    TempHome::write(home.keys_file(), text);
    load.join();
  }
  ASSERT_TRUE(*info) << (*info).error().message();
  int other_server = hold_lock_file();
  std::optional<support::Result<rivozud::Client>> api;
  std::thread call([&] { api = (*info)->get_api(base, settle, fixed_clock()); });
  EXPECT_TRUE(TempHome::wait_until_folder_held(home.data_dir()));  // the call waits for the lock on the file
  fs::rename(home.keys_file(), home.root() / "away.json");
  ::close(other_server);
  call.join();

  ASSERT_TRUE(*api) << (*api).error().message();
  EXPECT_EQ((*info)->host_token(base), std::nullopt);  // keys.json still away: logged out
  EXPECT_LT(steady_clock::now() - start, pallo_client::keys::kSettleWait + 500ms);
  EXPECT_TRUE(token_requests().empty());
}

// A call cancelled while it reads keys.json again under the lock (another program's save
// under way) ends there: it sends no token request once the text is back.
TEST_F(Renewal, ACallCancelledDuringTheRereadSendsNoTokenRequest) {
  forge.script("POST", "/login/oauth/access_token", {fake_forge::json(200, kGrant)});
  client_id(key + " cid");
  store(base, kNow - 1s);
  const std::string text = TempHome::read(home.keys_file());
  auto info = KeyInfo::load();
  support::CallContext context;
  auto api = renew_behind_the_lock(
      *info,
      [&](const std::function<void()>& release) {
        {
          ChangingFile changing(home.keys_file());
          release();
          // The call has the lock, and reads again and again what it cannot read.
          EXPECT_TRUE(wait_for([&] { return TempHome::renewal_lock_held(home.keys_file()); }));
          context.cancel();
        }
        TempHome::write(home.keys_file(), text);
      },
      &context);

  ASSERT_FALSE(api);
  EXPECT_EQ(api.error().message(), rivozud::kCancelled);
  EXPECT_TRUE(token_requests().empty());
  EXPECT_EQ(refresh_token_in_file(), old_refresh);
}

// An append-only or immutable folder (chattr +a, +i) lets no name in it be replaced: a
// new file could never be renamed over keys.json, nor its name removed. keys.json is
// written in place there, and nothing is left beside it.
TEST_F(Renewal, AKeysJsonInAFolderThatReplacesNoNameIsSavedInPlace) {
  namespace fs = std::filesystem;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set a folder's flags";
  client_id(key + " cid");
  for (const auto& [name, flag] : test_flags::kFixingFlags) {
    SCOPED_TRACE(name);
    forge.script("POST", "/login/oauth/access_token", {fake_forge::json(200, kGrant)});
    forge.clear_requests();
    store(base, kNow - 1s);
    struct stat before {};
    ASSERT_EQ(::stat(home.keys_file().c_str(), &before), 0);
    test_flags::FileFlag fixed(home.data_dir(), flag);
    if (!fixed.set()) GTEST_SKIP() << "cannot set a folder's flags here";

    auto info = KeyInfo::load();
    auto api = info->get_api(base, fixed_clock());
    ASSERT_TRUE(api) << api.error().message();
    EXPECT_EQ(refresh_token_in_file(), "new-refresh");
    struct stat after {};
    ASSERT_EQ(::stat(home.keys_file().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(home.data_dir())) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"keys.json"});
    EXPECT_EQ(token_requests().size(), 1u);
  }
}

// A renewal takes its locks in one order: every folder first (keys.json's, and that of
// the file a link names, where an editor renames the file over), then keys.json itself.
// While it waits for another server's lock on keys.json, it already holds both folders.
TEST_F(Renewal, AWaitingRenewalHoldsEveryFolderBeforeTheFile) {
  namespace fs = std::filesystem;
  forge.script("POST", "/login/oauth/access_token", {fake_forge::json(200, kGrant)});
  client_id(key + " cid");
  store(base, kNow - 1s);
  const fs::path dotfiles = home.root() / "dotfiles";
  fs::create_directories(dotfiles);
  fs::rename(home.keys_file(), dotfiles / "keys.json");
  fs::create_symlink(dotfiles / "keys.json", home.keys_file());

  int other_server = hold_lock_file();
  std::optional<support::Result<rivozud::Client>> api;
  std::thread call([&] { api = KeyInfo::load()->get_api(base, fixed_clock()); });
  // The call never gets the file's lock while this holds it: both folders must be held.
  for (const fs::path& folder : {home.data_dir(), dotfiles})
    EXPECT_TRUE(TempHome::wait_until_folder_held(folder)) << folder << " is not locked";
  ::close(other_server);
  call.join();
  ASSERT_TRUE(*api) << (*api).error().message();
  EXPECT_EQ(refresh_token_in_file(), "new-refresh");
  EXPECT_TRUE(fs::is_symlink(home.keys_file()));
}

// When another program changes or removes the entry while the token request is out, the
// save leaves the file's entry as it is; the call still uses its renewed token, and later
// calls use what the file holds.
TEST_F(Renewal, SaveLeavesAnEntryChangedDuringTheTokenRequest) {
  client_id(key + " cid");
  const LoginInfo fresh{OAuthLogin{"alice", "fresh-access", "fresh-refresh", OffsetDateTime::from_instant(kNow + 1h)}};
  enum Meanwhile { another_login, removed, renewed_login_edited };
  for (Meanwhile meanwhile : {another_login, removed, renewed_login_edited}) {
    SCOPED_TRACE(meanwhile);
    auto held = fake_forge::json(200, kGrant);
    held.gate = std::make_shared<fake_forge::Gate>();
    forge.script("POST", "/login/oauth/access_token", {held});
    forge.clear_requests();
    store(base, kNow - 1s);
    auto info = KeyInfo::load();
    std::optional<support::Result<rivozud::Client>> api;
    std::thread call([&] { api = info->get_api(base, fixed_clock()); });
    for (int i = 0; i < 500 && token_requests().empty(); ++i) std::this_thread::sleep_for(10ms);
    KeyInfo changed = *KeyInfo::load();
    if (meanwhile == removed) changed.hosts.erase(key);
    if (meanwhile == another_login) changed.hosts[key] = fresh;
    // The login being renewed, its name edited: its refresh token is the one spent.
    if (meanwhile == renewed_login_edited) std::get<OAuthLogin>(changed.hosts[key].kind).name = "alice (work)";
    ASSERT_TRUE(changed.save());
    held.gate->open();
    call.join();

    ASSERT_TRUE(*api) << (*api).error().message();
    EXPECT_EQ(info->host_token(base), "new-access");
    const char* in_file = meanwhile == removed ? "no entry" : meanwhile == another_login ? "fresh-refresh" : "new-refresh";
    EXPECT_EQ(refresh_token_in_file(), in_file);
    auto later = KeyInfo::load();
    ASSERT_TRUE(later->get_api(base, fixed_clock()));
    EXPECT_EQ(later->host_token(base), meanwhile == removed         ? std::nullopt
                                       : meanwhile == another_login ? std::optional<std::string>("fresh-access")
                                                                    : std::optional<std::string>("new-access"));
    EXPECT_EQ(token_requests().size(), 1u);
  }
}

// A keys.json that is a link (a dotfile manager's) replaced while the token request is
// out: `sed -i` puts a file of its own in the link's place, a dotfile manager points the
// link at another file. The save goes to keys.json as it is then; the file the link
// named before is left as it was.
TEST_F(Renewal, ALinkedKeysJsonReplacedDuringTheTokenRequestGetsTheSave) {
  namespace fs = std::filesystem;
  client_id(key + " cid");
  const fs::path dotfiles = home.root() / "dotfiles";
  for (bool by_another_link : {false, true}) {
    SCOPED_TRACE(by_another_link ? "by another link" : "by a file");
    auto slow = fake_forge::json(200, kGrant);
    slow.delay = 400ms;
    forge.script("POST", "/login/oauth/access_token", {slow});
    forge.clear_requests();
    fs::remove_all(dotfiles);
    fs::remove(home.keys_file());
    store(base, kNow - 1s);
    const std::string text = TempHome::read(home.keys_file());
    TempHome::write(dotfiles / "first.json", text);
    fs::remove(home.keys_file());
    fs::create_symlink(dotfiles / "first.json", home.keys_file());

    std::optional<support::Result<rivozud::Client>> api;
    std::thread call([&] { api = KeyInfo::load()->get_api(base, fixed_clock()); });
    for (int i = 0; i < 500 && token_requests().empty(); ++i) std::this_thread::sleep_for(10ms);
    const fs::path swap = home.data_dir() / "keys.json.swap";
    if (by_another_link) {
      TempHome::write(dotfiles / "second.json", text);
      fs::create_symlink(dotfiles / "second.json", swap);
    } else {
      TempHome::write(swap, text);
    }
    fs::rename(swap, home.keys_file());
    call.join();

    ASSERT_TRUE(*api) << (*api).error().message();
    EXPECT_EQ(refresh_token_in_file(), "new-refresh");
    EXPECT_EQ(fs::is_symlink(home.keys_file()), by_another_link);
    EXPECT_EQ(TempHome::read(dotfiles / "first.json"), text);
  }
}

// The save writes only the file whose text it read. A dotfile manager that points
// keys.json's link at another file between the save's read and its write leaves both
// files whole: the file read gets nothing (keys.json no longer leads there), and the
// file now named is read and gets the login, its own other logins kept. A link of
// another user's (a root server in a user's home) pointed at a file not theirs at that
// moment is not followed at all: the call fails naming the link, that file untouched,
// and the renewed login waits in memory for keys.json to lead back to the user's file.
TEST_F(Renewal, TheSaveWritesOnlyTheFileItReadByTheLinkItReadItBy) {
  namespace fs = std::filesystem;
  client_id(key + " cid");
  const fs::path dotfiles = home.root() / "dotfiles";
  const LoginInfo bob{ApplicationLogin{"bob", "bob-token"}};
  for (bool foreign : {false, true}) {
    SCOPED_TRACE(foreign ? "to a file of another user's" : "to another file of the link's owner");
    if (foreign && ::geteuid() != 0) GTEST_SKIP() << "needs root to give the link and the files to another user";
    forge.script("POST", "/login/oauth/access_token", {fake_forge::json(200, kGrant)});
    forge.clear_requests();
    fs::remove_all(dotfiles);
    fs::remove(home.keys_file());
    fs::create_directories(dotfiles);
    store(base, kNow - 1s);
    const std::string text = TempHome::read(home.keys_file());
    KeyInfo second_store = *KeyInfo::load();
    second_store.hosts["other.example"] = bob;
    const std::string second_text = second_store.render();
    TempHome::write(dotfiles / "first.json", text);
    TempHome::write(dotfiles / "second.json", second_text);
    fs::remove(home.keys_file());
    fs::create_symlink(dotfiles / "first.json", home.keys_file());
    if (foreign) {
      // The user's link and dotfile; second.json stands for a file only root may touch.
      ASSERT_EQ(::lchown(home.keys_file().c_str(), test_user::kNobody, test_user::kNogroup), 0);
      ASSERT_EQ(::chown((dotfiles / "first.json").c_str(), test_user::kNobody, test_user::kNogroup), 0);
    }

    int saves = 0;
    auto hook = pallo_client::keys::set_save_hook([&] {
      if (saves++ > 0) return;
      fs::create_symlink(dotfiles / "second.json", home.data_dir() / "keys.json.new");
      if (foreign) {
        ASSERT_EQ(::lchown((home.data_dir() / "keys.json.new").c_str(), test_user::kNobody, test_user::kNogroup), 0);
      }
      fs::rename(home.data_dir() / "keys.json.new", home.keys_file());
    });
    auto info = KeyInfo::load();
    auto api = info->get_api(base, fixed_clock());

    EXPECT_EQ(TempHome::read(dotfiles / "first.json"), text);
    EXPECT_EQ(token_requests().size(), 1u);
    if (foreign) {
      ASSERT_FALSE(api);
      EXPECT_EQ(api.error().message(), "cannot follow " + home.keys_file().string() +
                                           ": the link belongs to uid 65534 and does not lead to a file of that "
                                           "user's; a link of another user's is followed only into a file of that "
                                           "user's");
      EXPECT_EQ(TempHome::read(dotfiles / "second.json"), second_text);
      // Back at the user's file, the next call saves the renewed login there and uses it.
      fs::create_symlink(dotfiles / "first.json", home.data_dir() / "keys.json.new");
      ASSERT_EQ(::lchown((home.data_dir() / "keys.json.new").c_str(), test_user::kNobody, test_user::kNogroup), 0);
      fs::rename(home.data_dir() / "keys.json.new", home.keys_file());
      auto later = KeyInfo::load();
      ASSERT_TRUE(later->get_api(base, fixed_clock()));
      EXPECT_EQ(later->host_token(base), "new-access");
      EXPECT_EQ(token_requests().size(), 1u);
      EXPECT_EQ(refresh_token_in_file(), "new-refresh");
      struct stat st {};
      ASSERT_EQ(::stat((dotfiles / "first.json").c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, test_user::kNobody);
      continue;
    }
    ASSERT_TRUE(api) << api.error().message();
    EXPECT_EQ(info->host_token(base), "new-access");
    auto now_named = KeyInfo::load();
    ASSERT_TRUE(now_named);
    EXPECT_EQ(std::get<OAuthLogin>(now_named->hosts.at(key).kind).refresh_token, "new-refresh");
    EXPECT_EQ(now_named->hosts.at("other.example"), bob);
    EXPECT_EQ(saves, 2);
  }
}

// A link of another user's that leads into a file not theirs is not followed, neither
// to read it nor to renew: the call fails naming the link before any token request, and
// the file stays as it was. That holds for a link in place of keys.json's folder as for
// keys.json's own. Into that user's own file a link is followed as any link.
TEST_F(Renewal, ALinkOfAnotherUsersIsFollowedOnlyIntoThatUsersFile) {
  namespace fs = std::filesystem;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give links and files to another user";
  using test_user::kNobody;
  using test_user::kNogroup;
  struct Case {
    const char* name;
    bool folder_link;  // else keys.json itself is the link
    uid_t file_owner;
    bool followed;
  } cases[] = {
      {"nobody's link to root's file", false, 0, false},
      {"nobody's folder link to root's folder", true, 0, false},
      {"nobody's link to nobody's file", false, kNobody, true},
  };
  client_id(key + " cid");
  const fs::path elsewhere = home.root() / "elsewhere";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forge.script("POST", "/login/oauth/access_token", {fake_forge::json(200, kGrant)});
    forge.clear_requests();
    fs::remove_all(elsewhere);
    fs::remove_all(home.data_dir());
    store(base, kNow - 1s);
    fs::create_directories(elsewhere);
    const fs::path link = c.folder_link ? home.data_dir() : home.keys_file();
    fs::rename(home.keys_file(), elsewhere / "keys.json");
    if (c.folder_link) fs::remove(home.data_dir());
    fs::create_symlink(c.folder_link ? elsewhere : elsewhere / "keys.json", link);
    ASSERT_EQ(::lchown(link.c_str(), kNobody, kNogroup), 0);
    ASSERT_EQ(::chown((elsewhere / "keys.json").c_str(), c.file_owner, c.file_owner ? kNogroup : 0), 0);
    const std::string text = TempHome::read(elsewhere / "keys.json");

    auto info = KeyInfo::load();
    if (!c.followed) {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error().message(),
                "cannot follow " + link.string() +
                    ": the link belongs to uid 65534 and does not lead to a file of that user's; a link of another "
                    "user's is followed only into a file of that user's");
      EXPECT_EQ(TempHome::read(elsewhere / "keys.json"), text);
      EXPECT_TRUE(token_requests().empty());
      continue;
    }
    ASSERT_TRUE(info) << info.error().message();
    ASSERT_TRUE(info->get_api(base, fixed_clock()));
    EXPECT_EQ(refresh_token_in_file(), "new-refresh");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(token_requests().size(), 1u);
  }
  fs::remove_all(home.data_dir());
}

// A link of root's is followed wherever it leads: root could write any file anyway. A
// server run as a user reads its own file through a link root made (a provisioning tool).
TEST_F(Renewal, ALinkOfRootsIsFollowedForAServerRunAsAUser) {
  namespace fs = std::filesystem;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a link of root's for another user";
  store(base, kNow + 1h);
  const fs::path elsewhere = home.root() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::rename(home.keys_file(), elsewhere / "keys.json");
  fs::create_symlink(elsewhere / "keys.json", home.keys_file());
  for (const fs::path& dir : {home.root(), home.root() / ".local", home.root() / ".local/share", home.data_dir()})
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chown(elsewhere.c_str(), test_user::kNobody, test_user::kNogroup), 0);
  ASSERT_EQ(::chown((elsewhere / "keys.json").c_str(), test_user::kNobody, test_user::kNogroup), 0);
  auto child = [&] {
    if (!test_user::become()) std::_Exit(3);
    auto loaded = KeyInfo::load();
    std::fprintf(stderr, "%s", loaded ? "loaded" : loaded.error().message().c_str());
    std::_Exit(loaded && loaded->hosts.contains(key) ? 0 : 1);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "loaded");
}

// keys.json taken away while the token request is out (a backup restore, a sync tool,
// `mv` away and back) and put back after the save stopped waiting for it, still holding
// the refresh token the renewal spent: the process never sends that token again. While
// keys.json is away, calls go without the login (the logout holds); back with the spent
// login, the next call writes the renewed login there and uses it; back with another
// login, that one is used.
TEST_F(Renewal, AKeysJsonTakenAwayDuringTheTokenRequestNeverSendsTheSpentTokenAgain) {
  namespace fs = std::filesystem;
  client_id(key + " cid");
  const LoginInfo fresh{OAuthLogin{"alice", "fresh-access", "fresh-refresh", OffsetDateTime::from_instant(kNow + 1h)}};
  for (bool back_with_another : {false, true}) {
    SCOPED_TRACE(back_with_another ? "back with another login" : "back with the spent login");
    auto held = fake_forge::json(200, kGrant);
    held.gate = std::make_shared<fake_forge::Gate>();
    forge.script("POST", "/login/oauth/access_token", {held});
    forge.clear_requests();
    store(base, kNow - 1s);
    const fs::path away = home.root() / "keys.json.away";
    auto renewing_store = KeyInfo::load();
    std::optional<support::Result<rivozud::Client>> renewing;
    std::thread call([&] { renewing = renewing_store->get_api(base, fixed_clock()); });
    for (int i = 0; i < 500 && token_requests().empty(); ++i) std::this_thread::sleep_for(10ms);
    fs::rename(home.keys_file(), away);
    held.gate->open();
    call.join();
    // The logout holds for the renewing call too.
    ASSERT_TRUE(*renewing) << (*renewing).error().message();
    EXPECT_EQ(renewing_store->host_token(base), std::nullopt);

    auto meanwhile = KeyInfo::load();
    ASSERT_TRUE(meanwhile->get_api(base, fixed_clock()));
    EXPECT_EQ(meanwhile->host_token(base), std::nullopt);

    if (back_with_another) {
      KeyInfo other = *KeyInfo::parse(TempHome::read(away));
      other.hosts[key] = fresh;
      TempHome::write(away, other.render());
    }
    fs::rename(away, home.keys_file());
    auto later = KeyInfo::load();
    ASSERT_TRUE(later->get_api(base, fixed_clock()));
    EXPECT_EQ(later->host_token(base), back_with_another ? "fresh-access" : "new-access");
    EXPECT_EQ(refresh_token_in_file(), back_with_another ? "fresh-refresh" : "new-refresh");
    EXPECT_EQ(token_requests().size(), 1u);
  }
}

// A forge that answers a renewal with the refresh token it was sent has not spent it:
// another program may renew with it as well, and the newer login that program saves is
// what later calls use and keys.json keeps, never the older one this process got.
TEST_F(Renewal, ARefreshTokenTheForgeGivesBackIsNotSpent) {
  client_id(key + " cid");
  store(base, kNow - 1s);
  nlohmann::json kept = kGrant;
  kept["refresh_token"] = old_refresh;
  forge.script("POST", "/login/oauth/access_token", {fake_forge::json(200, kept)});
  auto first = KeyInfo::load();
  ASSERT_TRUE(first->get_api(base, fixed_clock()));
  EXPECT_EQ(first->host_token(base), "new-access");

  KeyInfo other = *KeyInfo::load();
  other.hosts[key] = LoginInfo{OAuthLogin{"alice", "other-access", old_refresh, OffsetDateTime::from_instant(kNow + 2h)}};
  ASSERT_TRUE(other.save());
  auto later = KeyInfo::load();
  auto api = later->get_api(base, fixed_clock());
  ASSERT_TRUE(api) << api.error().message();
  ASSERT_TRUE(api->get("/user").record("User"));
  EXPECT_EQ(forge.requests().back().header("Authorization"), "token other-access");
  EXPECT_EQ(KeyInfo::load()->host_token(base), "other-access");
  EXPECT_EQ(token_requests().size(), 1u);
}

// A renewed login that could not be saved is kept in memory; when it expires in turn, it
// is renewed with its own refresh token (keys.json holds the spent one), even though
// the save is bound to fail again: a later call is served with what that renewal got.
TEST_F(Renewal, AKeptLoginThatExpiresIsRenewedWithItsOwnRefreshToken) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make keys.json immutable";
  nlohmann::json brief = kGrant, rotated = kGrant;
  brief["expires_in"] = 0;  // expired again at once
  rotated["access_token"] = "other-access";
  rotated["refresh_token"] = "other-refresh";
  auto slow = fake_forge::json(200, brief);
  slow.delay = 400ms;
  forge.script("POST", "/login/oauth/access_token", {slow, fake_forge::json(200, rotated)});
  client_id(key + " cid");
  store(base, kNow - 1s);

  // The first renewal's save fails: keys.json is made immutable during the token request.
  test_flags::FileFlag immutable(home.keys_file(), FS_IMMUTABLE_FL);
  std::optional<support::Result<rivozud::Client>> first;
  std::thread call([&] { first = KeyInfo::load()->get_api(base, fixed_clock()); });
  for (int i = 0; i < 500 && token_requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  const bool set = immutable.set();
  call.join();
  if (!set) GTEST_SKIP() << "cannot make a file immutable here";
  ASSERT_FALSE(*first);
  EXPECT_EQ((*first).error().message(), "Operation not permitted (os error 1)");

  auto second = KeyInfo::load()->get_api(base, fixed_clock());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Operation not permitted (os error 1)");
  auto sent = token_requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1].body.find(R"("refresh_token":"new-refresh")"), std::string::npos) << sent[1].body;

  auto later = KeyInfo::load();
  ASSERT_TRUE(later->get_api(base, fixed_clock()));
  EXPECT_EQ(later->host_token(base), "other-access");
  EXPECT_EQ(token_requests().size(), 2u);
  EXPECT_EQ(refresh_token_in_file(), old_refresh);
}

// The lock is on keys.json itself, the one file every writer shares. A program that
// saves it the atomic way renames a new file over it: a renewal that waited for the
// lock on the old file then locks the new one, and so waits for whoever holds that.
TEST_F(Renewal, ALockOnAFileRenamedAwayIsTakenAgainOnTheNewOne) {
  forge.script("POST", "/login/oauth/access_token", {fake_forge::json(200, kGrant)});
  client_id(key + " cid");
  store(base, kNow - 1s);
  int first = hold_lock_file();
  std::optional<support::Result<rivozud::Client>> api;
  std::thread call([&] { api = KeyInfo::load()->get_api(base, fixed_clock(), 1s); });
  EXPECT_TRUE(TempHome::wait_until_folder_held(home.data_dir()));  // the call waits for the lock on the first file
  store(base, kNow - 1s);              // renamed over it, the login as expired as before
  int second = hold_lock_file();
  ::close(first);
  call.join();
  ASSERT_FALSE(*api);
  EXPECT_EQ((*api).error().message(), "another program holding keys.json did not end its renewal");
  EXPECT_TRUE(token_requests().empty());
  ::close(second);
  auto again = KeyInfo::load()->get_api(base, fixed_clock(), 1s);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(token_requests().size(), 1u);
  EXPECT_EQ(refresh_token_in_file(), "new-refresh");
}

// A lock wait that runs out names who held the lock: another server, another program's
// lock of its own, or another renewal of this process (for another host, since one
// host's renewals wait in-process).
TEST_F(Renewal, LockWaitNamesTheHolder) {
  fake_forge::FakeForge other_forge;
  auto other_base = *support::Url::parse(other_forge.base_url());
  std::string other_key(pallo_client::url_resolve::host_name(other_base));
  auto never = fake_forge::json(200, kGrant);
  never.delay = 10min;
  other_forge.script("POST", "/login/oauth/access_token", {never});
  forge.script("POST", "/login/oauth/access_token", {fake_forge::json(200, kGrant)});
  TempHome::write(home.config_dir() / "client_ids", key + " cid\n" + other_key + " cid\n");
  KeyInfo both;
  const LoginInfo expired{OAuthLogin{"alice", "old-access", "old-refresh-of-both", OffsetDateTime::from_instant(kNow - 1s)}};
  both.hosts[key] = expired;
  both.hosts[other_key] = expired;
  ASSERT_TRUE(both.save());

  // Another server renewing, holding the lock on the folder or on keys.json; another
  // program holding a lock of its own on the whole of keys.json (a backup tool's lockf).
  std::optional<OtherProgramsLock> backup;
  struct Holder {
    const char* name;
    std::function<support::UniqueFd()> hold;
    std::function<std::string()> message;
  } holders[] = {
      {"another server, the folder",
       [&] {
         support::UniqueFd folder(::open(home.data_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
         EXPECT_EQ(::flock(folder.get(), LOCK_EX), 0);
         return folder;
       },
       [] { return "another program holding keys.json did not end its renewal"; }},
      {"another server, keys.json", [&] { return TempHome::hold_renewal_lock(home.keys_file()); },
       [] { return "another program holding keys.json did not end its renewal"; }},
      {"another program's lock",
       [&] {
         backup.emplace(home.keys_file());
         return support::UniqueFd();
       },
       [&] { return "keys.json is locked by another program (pid " + std::to_string(backup->pid) + ")"; }},
  };
  for (auto& holder : holders) {
    SCOPED_TRACE(holder.name);
    support::UniqueFd held = holder.hold();
    auto api = KeyInfo::load()->get_api(base, fixed_clock(), 1s);
    ASSERT_FALSE(api);
    EXPECT_EQ(api.error().message(), holder.message());
  }
  backup.reset();
  std::optional<support::Result<rivozud::Client>> api;

  // A renewal of this process for the other host, whose token endpoint does not answer.
  std::optional<support::Result<rivozud::Client>> holder;
  std::thread renewing([&] { holder = KeyInfo::load()->get_api(other_base, fixed_clock(), 60s, 4s); });
  for (int i = 0; i < 500 && other_forge.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  api = KeyInfo::load()->get_api(base, fixed_clock(), 1s);
  renewing.join();
  ASSERT_FALSE(*api);
  EXPECT_EQ((*api).error().message(), "another renewal in this process holding keys.json did not end");
  EXPECT_TRUE(token_requests().empty());
  ASSERT_FALSE(*holder);
  EXPECT_EQ((*holder).error().message(), "the token endpoint did not finish its answer within 4 s");
}

// Another program's lock on keys.json (a backup tool's lockf over the whole file, for
// reading or for writing) holds no call whose login needs no renewal: neither its load
// nor its client waits for it.
TEST_F(Renewal, AnotherProgramsLockHoldsNoCallThatNeedsNoRenewal) {
  store(base, kNow + 1h);
  for (short type : {F_RDLCK, F_WRLCK}) {
    SCOPED_TRACE(type == F_RDLCK ? "a read lock" : "a write lock");
    OtherProgramsLock backup(home.keys_file(), type);
    const auto t0 = steady_clock::now();
    for (int i = 0; i < 5; ++i) {
      auto info = KeyInfo::load();
      ASSERT_TRUE(info) << info.error().message();
      ASSERT_TRUE(info->get_api(base, fixed_clock()));
      EXPECT_EQ(info->host_token(base), "old-access");
    }
    EXPECT_LT(steady_clock::now() - t0, 500ms);
  }
  EXPECT_TRUE(token_requests().empty());
}

// A token endpoint that sends a byte every 300 ms never trips the stall limit: the
// whole-request limit ends it.
TEST_F(Renewal, TricklingTokenEndpointIsCutAtTheRequestLimit) {
  auto trickle = fake_forge::chunked(200, " ", 40);
  trickle.pace = 300ms;
  forge.script("POST", "/login/oauth/access_token", {trickle});
  client_id(key + " cid");
  store(base, kNow - 1s);
  auto t0 = steady_clock::now();
  auto info = KeyInfo::load();
  auto api = info->get_api(base, fixed_clock(), 1s, 2s);
  ASSERT_FALSE(api);
  EXPECT_EQ(api.error().message(), "the token endpoint did not finish its answer within 2 s");
  EXPECT_LT(steady_clock::now() - t0, 5s);
  EXPECT_EQ(refresh_token_in_file(), old_refresh);
}

}  // namespace
