#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <set>
#include <tuple>
#include <thread>

#include <gtest/gtest.h>

#include "pallo-client/src/dirs.hpp"
#include "pallo-client/src/keys.hpp"
#include "pallo-client/src/keys_json.hpp"
#include "pallo-client/src/keys_lock.hpp"
#include "pallo-client/src/url_resolve.hpp"
#include "support/file_id.hpp"
#include "support/os_error.hpp"
#include "support/stop_signal.hpp"
#include "support/unique_fd.hpp"
#include "tests/common/child.hpp"
#include "tests/common/sandbox.hpp"
#include "pallo_client/temp_home.hpp"

namespace {

using namespace std::chrono_literals;
using pallo_client::keys::ApplicationLogin;
using pallo_client::keys::KeyInfo;
using pallo_client::keys::LoginInfo;
using pallo_client::keys::OAuthLogin;
using pallo_client::keys::OffsetDateTime;
using test_support::TempHome;

support::Url url(std::string_view text) {
  auto u = support::Url::parse(text);
  EXPECT_TRUE(u) << text;
  return *u;
}

TEST(HostKey, DerivedFromHostPortAndPath) {
  struct Case {
    const char* url;
    const char* key;
  } cases[] = {
      {"https://forge.example", "forge.example"},
      {"https://forge.example/", "forge.example"},
      {"http://forge.example/", "forge.example"},
      {"https://Forge.Example:443/", "forge.example"},
      {"https://forge.example:3000/", "forge.example:3000"},
      {"https://forge.example/git", "forge.example/git"},
      {"https://forge.example/git/", "forge.example/git"},
      {"https://forge.example/git//", "forge.example/git/"},
      {"https://forge.example/?page=2#top", "forge.example"},
      {"http://[::1]:3000/", "[::1]:3000"},
      {"https://alice:secret@forge.example/", "forge.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(pallo_client::url_resolve::host_name(url(c.url)), c.key) << c.url;
}

// ---- reading -----------------------------------------------------------------------

TEST(KeysParse, ReadsBothLoginKindsAndKeepsAliasesAndSshHosts) {
  auto info = KeyInfo::parse(R"({
    "extra": [1, {"deep": null}],
    "hosts": {
      "forge.example": {"name": "alice", "token": "app-token", "type": "Application", "refresh_token": 7},
      "other.example:3000/git": {"type": "OAuth", "name": "bob", "token": "t1", "refresh_token": "r1",
                                 "expires_at": [2024, 60, 13, 5, 9, 123456789, 2, 30, 0], "note": "x"}
    },
    "aliases": {"fe": "forge.example", "fe": "later wins"},
    "default_ssh": ["b", "a", "b"]
  })");
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_EQ(info->hosts.size(), 2u);
  EXPECT_EQ(info->hosts.at("forge.example"), (LoginInfo{ApplicationLogin{"alice", "app-token"}}));
  const auto& oauth = std::get<OAuthLogin>(info->hosts.at("other.example:3000/git").kind);
  EXPECT_EQ(oauth.refresh_token, "r1");
  EXPECT_EQ(oauth.expires_at, (OffsetDateTime{2024, 60, 13, 5, 9, 123456789, 2, 30, 0}));
  // Day 60 of a leap year is 29 February; the +02:30 offset moves the instant back.
  using namespace std::chrono;
  EXPECT_EQ(oauth.expires_at.instant(),
            sys_days(2024y / February / 29) + 10h + 35min + 9s + 123456789ns);
  EXPECT_EQ(info->aliases, (std::map<std::string, std::string>{{"fe", "later wins"}}));
  EXPECT_EQ(info->default_ssh, (std::set<std::string>{"a", "b"}));
}

TEST(KeysParse, OnlyHostsIsRequired) {
  auto info = KeyInfo::parse(R"({"hosts": {}})");
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, KeyInfo{});
}

TEST(KeysParse, ErrorsNameTheProblemAndItsPosition) {
  const std::string oauth_head = R"({"hosts":{"h":{"type":"OAuth","name":"n","token":"t","refresh_token":"r","expires_at":)";
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"hosts":{},})", "trailing comma at line 1 column 13"},
      {R"({"hosts":{}} x)", "trailing characters at line 1 column 14"},
      {R"({"hosts":{"h":{"type":"Application","name":"n" "token":"t"}}})", "expected `,` or `}` at line 1 column 48"},
      {"{}", "missing field `hosts` at line 1 column 2"},
      {"{\n  \"aliases\": {}\n}", "missing field `hosts` at line 3 column 1"},
      {R"("x")", "invalid type: string \"x\", expected struct KeyInfo at line 1 column 3"},
      {R"({"hosts":{},"hosts":{}})", "duplicate field `hosts` at line 1 column 19"},
      {R"({"hosts":[]})", "invalid type: sequence, expected a map at line 1 column 10"},
      {R"({"hosts":{},"aliases":{"a":5}})", "invalid type: integer `5`, expected a string at line 1 column 28"},
      {R"({"hosts":{},"default_ssh":"a"})", "invalid type: string \"a\", expected a sequence at line 1 column 29"},
      {R"({"hosts":{"h":5}})", "invalid type: integer `5`, expected internally tagged enum LoginInfo at line 1 column 15"},
      {R"({"hosts":{"h":{"name":"a","token":"t"}}})", "missing field `type` at line 1 column 38"},
      {R"({"hosts":{"h":{"type":"Token","name":"a","token":"t"}}})",
       "unknown variant `Token`, expected `Application` or `OAuth` at line 1 column 29"},
      {R"({"hosts":{"h":{"type":5}}})", "invalid type: integer `5`, expected variant identifier at line 1 column 23"},
      {R"({"hosts":{"h":{"type":"OAuth","type":"OAuth"}}})", "duplicate field `type` at line 1 column 36"},
      // Errors in a login's fields are placed after the object that holds the logins.
      {R"({"hosts":{"h":{"type":"Application","name":"a"}}})", "missing field `token` at line 1 column 48"},
      {R"({"hosts":{"h":{"type":"Application","name":"a"},"i":{}}})", "missing field `token` at line 1 column 47"},
      {R"({"hosts":{"h":{"type":"Application","name":null,"token":"t"}}})",
       "invalid type: null, expected a string at line 1 column 61"},
      {R"({"hosts":{"h":{"type":"Application","name":"a","name":"b","token":"t"}}})",
       "duplicate field `name` at line 1 column 71"},
      {oauth_head + "[2023,366,0,0,0,0,0,0,0]}}}",
       "invalid value: integer `366`, expected a value in the range 1..=365 at line 1 column 112"},
      {oauth_head + "[2024,1,24,0,0,0,0,0,0]}}}",
       "invalid value: integer `24`, expected a value in the range 0..=23 at line 1 column 111"},
      {oauth_head + "[2024,1,0,0,0,0,0,0]}}}", "expected offset seconds at line 1 column 108"},
      {oauth_head + "[2024,1,0,0,0,0,0,0,0,0]}}}",
       "invalid length 10, expected 9 elements in sequence at line 1 column 112"},
      {oauth_head + "[2024,1,300,0,0,0,0,0,0]}}}", "invalid value: integer `300`, expected u8 at line 1 column 112"},
      {oauth_head + "\"2024-01-01\"}}}",
       "invalid type: string \"2024-01-01\", expected an `OffsetDateTime` at line 1 column 100"},
  };
  for (const auto& c : cases) {
    auto info = KeyInfo::parse(c.text);
    ASSERT_FALSE(info) << c.text;
    EXPECT_EQ(info.error().message(), c.message) << c.text;
  }
}

TEST(KeysParse, DeepNestingIsAnErrorNotACrash) {
  std::string text = R"({"hosts":{},"x":)" + std::string(100000, '[');
  auto info = KeyInfo::parse(text);
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().message().starts_with("recursion limit exceeded")) << info.error().message();
}

// ---- writing -----------------------------------------------------------------------

TEST(KeysRender, PrettyMembersInFormatOrder) {
  KeyInfo info;
  info.hosts["z.example"] = LoginInfo{ApplicationLogin{"zed", "tz"}};
  info.hosts["a.example"] = LoginInfo{OAuthLogin{"al", "ta", "ra", {2025, 32, 1, 2, 3, 4, 0, 0, 0}}};
  info.default_ssh = {"b", "a"};
  EXPECT_EQ(info.render(), R"({
  "hosts": {
    "a.example": {
      "type": "OAuth",
      "name": "al",
      "token": "ta",
      "refresh_token": "ra",
      "expires_at": [
        2025,
        32,
        1,
        2,
        3,
        4,
        0,
        0,
        0
      ]
    },
    "z.example": {
      "type": "Application",
      "name": "zed",
      "token": "tz"
    }
  },
  "aliases": {},
  "default_ssh": [
    "a",
    "b"
  ]
})");
  auto back = KeyInfo::parse(info.render());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, info);
}

TEST(OffsetDateTime, FromInstantIsUtcOrdinal) {
  using namespace std::chrono;
  auto t = sys_days(2024y / December / 31) + 23h + 59min + 58s + 5ns;
  auto odt = OffsetDateTime::from_instant(t);
  EXPECT_EQ(odt, (OffsetDateTime{2024, 366, 23, 59, 58, 5, 0, 0, 0}));
  EXPECT_EQ(odt.instant(), t);
}

// ---- the file ----------------------------------------------------------------------

TEST(KeysFile, MissingFileIsAnEmptyStoreWithANotice) {
  TempHome home;
  testing::internal::CaptureStderr();
  auto info = KeyInfo::load();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "keys file not found, creating\n");
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, KeyInfo{});
  EXPECT_FALSE(std::filesystem::exists(home.data_dir()));
}

TEST(KeysFile, LocationFollowsXdgDataHomeOnlyWhenAbsolute) {
  TempHome home;
  TempHome::write(home.keys_file(), R"({"hosts":{"default.example":{"type":"Application","name":"n","token":"t"}}})");
  TempHome::write(home.root() / "xdg/pallomere/keys.json",
                  R"({"hosts":{"xdg.example":{"type":"Application","name":"n","token":"t"}}})");

  ::setenv("XDG_DATA_HOME", "relative/xdg", 1);
  auto info = KeyInfo::load();
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->hosts.contains("default.example"));

  ::setenv("XDG_DATA_HOME", (home.root() / "xdg").c_str(), 1);
  info = KeyInfo::load();
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->hosts.contains("xdg.example"));
}

TEST(KeysFile, NoHomeDirectoryMeansNoDataDirectoryEvenWithXdg) {
  using pallo_client::dirs::app_dir_under;
  struct Case {
    std::optional<std::filesystem::path> home;
    const char* xdg;
    std::optional<std::filesystem::path> dir;
  };
  const Case cases[] = {
      {std::nullopt, "/abs/xdg", std::nullopt},
      {std::nullopt, nullptr, std::nullopt},
      {"/h", "/abs/xdg", "/abs/xdg/pallomere"},
      {"/h", "rel/xdg", "/h/.local/share/pallomere"},
      {"/h", "", "/h/.local/share/pallomere"},
      {"/h", nullptr, "/h/.local/share/pallomere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
    EXPECT_EQ(app_dir_under(c.home, c.xdg, ".local/share"), c.dir);
  }
}

TEST(KeysFile, UnreadableFilesFailWithTheIoError) {
  TempHome home;
  TempHome::write(home.keys_file(), "{\"hosts\":{\"\xff\":1}}");
  auto info = KeyInfo::load();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "stream did not contain valid UTF-8");

  std::filesystem::remove(home.keys_file());
  std::filesystem::create_directory(home.keys_file());
  info = KeyInfo::load();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "Is a directory (os error 21)");
}

// Another program saving keys.json the pallo client's way (cut, then write) beside the
// calls: a load that meets the file cut, empty or half written, reads it again, so no
// call fails; also where the file system's timestamps are coarse (1 s), so that one cut
// looks like the last, where the cut changes at one size, and where the writer cuts the
// file at a steady pace, which looks at a steady pace can fall in step with. Every load
// in the table meets a cut, which the writer changes or ends on the load's own thread as
// the load finds it, so that no cut holds still long, however busy the machine (where
// the writer writes the same bytes again, only the kernel's notice tells). A
// keys.json broken for good (a text that holds still) fails at once, with the load's
// own text, and later loads fail without a wait until a read parses or anything writes
// to it. All of it with the kernel's notice of writes, and, but for what only that
// notice can tell (the same bytes written again, the steady writer), in a child where
// the system gives none, where what the reads find decides alone.
TEST(KeysFile, ALoadWaitsOutAnotherProgramsSaveButNotABrokenFile) {
  using namespace std::chrono;
  TempHome home;
  KeyInfo info;
  info.hosts["forge.example"] = LoginInfo{ApplicationLogin{"alice", std::string(300, 't')}};
  ASSERT_TRUE(info.save());
  const std::string text = info.render();
  const std::string half = text.substr(0, text.size() / 2);
  std::string other_half = half;  // as long, another text
  other_half.back() = other_half.back() == 't' ? 'u' : 't';

  // The first failure in one half of the test, or "".
  auto failure = [&](bool notices) -> std::string {
    std::string failed;
    auto fail = [&](const std::string& what) {
      if (failed.empty()) failed = what;
    };
    // The pallo client's save: the file emptied, then written; with coarse timestamps,
    // every write in the same second leaves the same modification time.
    auto save = [&](const std::string& bytes, bool coarse) {
      support::UniqueFd fd(::open(home.keys_file().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
      if (!fd || ::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) fail("no save");
      const struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 0}};
      if (coarse && ::futimens(fd.get(), times) != 0) fail("no futimens");
    };

    // What the writer does as the load finds the cut the n-th time, `since` the first:
    // a text to write, or none. A load judges no text broken before it has watched it
    // hold still for 200 ms.
    using Script = std::function<std::optional<std::string>(int n, milliseconds since)>;
    auto ends_at = [&](int sighting) -> Script {
      return [&, sighting](int n, milliseconds) { return n == sighting ? std::optional(text) : std::nullopt; };
    };
    // Another text of the cut's size at each sighting, in the same second, for 400 ms.
    const Script changing_at_one_size = [&](int n, milliseconds since) {
      return since >= 400ms ? text : n % 2 ? other_half : half;
    };
    // The same bytes written again at each sighting, in the same second, for 400 ms:
    // every look finds the file as it was, and only the kernel's notice tells.
    const Script rewritten_as_it_was = [&](int, milliseconds since) { return since >= 400ms ? text : half; };
    struct Case {
      const char* name;
      bool coarse;
      std::string cut;
      Script script;
      int loads;
      bool notices_only = false;
    } cases[] = {
        {"empty, ends at sighting 1", false, "", ends_at(1), 30},
        {"half written, ends at sighting 1", false, half, ends_at(1), 30},
        {"1 s timestamps, empty, ends at sighting 1", true, "", ends_at(1), 30},
        {"1 s timestamps, half written, ends at sighting 1", true, half, ends_at(1), 30},
        {"empty, ends at sighting 3", false, "", ends_at(3), 30},
        {"1 s timestamps, half written, another text of its size at every sighting for 400 ms", true, half,
         changing_at_one_size, 3},
        {"1 s timestamps, half written, written again as it was at every sighting for 400 ms", true, half,
         rewritten_as_it_was, 3, true},
    };
    for (const auto& c : cases) {
      if (c.notices_only && !notices) continue;
      int sightings = 0;
      steady_clock::time_point first;
      auto hook = pallo_client::keys::set_unreadable_hook([&] {
        if (++sightings == 1) first = steady_clock::now();
        if (auto next = c.script(sightings, duration_cast<milliseconds>(steady_clock::now() - first)))
          save(*next, c.coarse);
      });
      for (int i = 0; i < c.loads; ++i) {
        save(c.cut, c.coarse);
        sightings = 0;
        auto loaded = KeyInfo::load();
        if (!loaded || *loaded != info)
          fail(std::string(c.name) + ": " + (loaded ? "another store" : loaded.error().message()));
      }
    }

    // A writer that cuts keys.json for 4 ms in every 10 ms, with 1 s timestamps: looks at
    // a steady pace can fall in step with it and find the file cut at every look for
    // 200 ms. Only the kernel's notice of its writes tells for sure that the file is not
    // still (looks at an irregular pace all but never fall in step).
    if (notices) {
      std::atomic<bool> stop = false;
      std::thread writer([&] {
        for (auto t = steady_clock::now(); !stop; t += 10ms) {
          save("", true);
          std::this_thread::sleep_until(t + 4ms);
          save(text, true);
          std::this_thread::sleep_until(t + 10ms);
        }
      });
      int cuts_met = 0;
      auto hook = pallo_client::keys::set_unreadable_hook([&] { ++cuts_met; });
      for (auto end = steady_clock::now() + 3s; steady_clock::now() < end;) {
        auto loaded = KeyInfo::load();
        if (!loaded || *loaded != info)
          fail("a writer cutting the file every 10 ms: " + (loaded ? "another store" : loaded.error().message()));
        std::this_thread::sleep_for(1ms);
      }
      stop = true;
      writer.join();
      if (cuts_met < 20) fail("the loads met the writer's cut " + std::to_string(cuts_met) + " times");
    }

    // Broken for good: the first load watches it hold still; the loads after it, finding
    // it as it was, fail without a wait.
    for (const auto& [broken, error] : {std::pair{"", "EOF while parsing a value at line 1 column 0"},
                                        {"{\"hosts\": {", "EOF while parsing an object at line 1 column 11"},
                                        {"{}", "missing field `hosts` at line 1 column 2"}}) {
      TempHome::write(home.keys_file(), broken);
      for (const auto bound : {500ms, 50ms}) {
        const auto start = steady_clock::now();
        auto loaded = KeyInfo::load();
        const auto took = steady_clock::now() - start;
        if (loaded || loaded.error().message() != error)
          fail(std::string("broken '") + broken + "': " + (loaded ? "loaded" : loaded.error().message()));
        else if (took >= bound)
          fail(std::string("broken '") + broken + "': failed after " +
               std::to_string(duration_cast<milliseconds>(took).count()) + " ms");
      }
    }
    // What was judged broken is forgotten once a read parses: the same cut again, in the
    // same second, is another save under way.
    save(half, true);
    if (KeyInfo::load()) fail("a held half text loaded");
    save(text, true);
    if (!KeyInfo::load()) fail("the whole text did not load");
    save(half, true);
    {
      auto hook = pallo_client::keys::set_unreadable_hook([&] { save(text, true); });
      if (auto loaded = KeyInfo::load(); !loaded)
        fail("the cut judged broken before a read parsed: " + loaded.error().message());
    }
    return failed;
  };

  EXPECT_EQ(failure(/*notices=*/true), "");
  auto without = test_child::run([&] {
    if (!test_sandbox::refuse_syscall(SYS_inotify_init1, ENOSYS)) return 126;
    const std::string found = failure(/*notices=*/false);
    std::fputs(found.c_str(), stdout);
    return found.empty() ? 0 : 1;
  });
  if (without.exited_with(126)) GTEST_SKIP() << "cannot refuse inotify here";
  EXPECT_TRUE(without.exited_with(0)) << "without the kernel's notice: " << without.how() << ": " << without.message;
}

TEST(KeysFile, OnlyARegularFileOfSaneSizeIsRead) {
  // Each of these would hang the call or read until memory runs out.
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    const char* why;
  } cases[] = {
      {"FIFO without a writer", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, " is not a regular file"},
      {"link to /dev/zero", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); }, " is not a regular file"},
      {"file past 16 MiB",
       [](const auto& p) {
         TempHome::write(p, "{}");
         std::filesystem::resize_file(p, (16u << 20) + 1);  // sparse: costs no disk
       },
       " is larger than 16 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    std::filesystem::create_directories(home.data_dir());
    c.make(home.keys_file());
    auto info = KeyInfo::load();
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().message(), home.keys_file().string() + c.why);
  }
  // A link to a regular file is read through.
  TempHome home;
  TempHome::write(home.root() / "real.json", R"({"hosts": {"h": {"type": "Application", "name": "n", "token": "t"}}})");
  std::filesystem::create_directories(home.data_dir());
  std::filesystem::create_symlink(home.root() / "real.json", home.keys_file());
  auto info = KeyInfo::load();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->hosts.size(), 1u);
}

TEST(KeysFile, SaveRoundTripDropsUnknownMembersAndSortsSshHosts) {
  TempHome home;
  TempHome::write(home.keys_file(), R"({"version": 3, "default_ssh": ["z", "a", "z"],
    "hosts": {"h": {"token": "t", "type": "Application", "name": "n", "scopes": ["x"]}}})");
  auto info = KeyInfo::load();
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_TRUE(info->save());
  EXPECT_EQ(TempHome::read(home.keys_file()), R"({
  "hosts": {
    "h": {
      "type": "Application",
      "name": "n",
      "token": "t"
    }
  },
  "aliases": {},
  "default_ssh": [
    "a",
    "z"
  ]
})");
}

TEST(KeysFile, SaveCreatesOwnerOnlyFileAndKeepsAnExistingMode) {
  TempHome home;
  KeyInfo info;
  info.hosts["h"] = LoginInfo{ApplicationLogin{"n", "t"}};
  mode_t old_mask = ::umask(0);
  auto saved = info.save();
  ::umask(old_mask);
  ASSERT_TRUE(saved) << saved.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(home.keys_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ::chmod(home.keys_file().c_str(), 0640);
  ASSERT_TRUE(info.save());
  ASSERT_EQ(::stat(home.keys_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The permission bits stay; setuid, setgid and sticky never carry over to the new file.
  for (mode_t before : {04640u, 02600u, 01644u, 07755u}) {
    ASSERT_EQ(::chmod(home.keys_file().c_str(), before), 0);
    ASSERT_TRUE(info.save());
    ASSERT_EQ(::stat(home.keys_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, before & 0777) << std::oct << before;
  }
  // Only keys.json is left in the directory: no temporary file survives.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(home.data_dir())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"keys.json"});
}

// A server run as root (a container, a system service) that renews a user's login
// leaves keys.json the user's, so their own pallo client can still read it; and a
// keys.json bind-mounted on its own into a container, which no rename can replace, is
// saved all the same (a renewed login is never lost to EBUSY).
TEST(KeysFile, SaveKeepsTheUsersFileAndAFileMountedOnItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away and to mount";
  constexpr uid_t kNobody = 65534;
  struct Case {
    const char* name;
    bool mounted;
  } cases[] = {{"a user's keys.json", false}, {"keys.json mounted on its own", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mounted && !test_sandbox::can_make([] { return ::unshare(CLONE_NEWNS) == 0; }))
      GTEST_SKIP() << "cannot make a mount namespace here";
    TempHome home;
    auto outside = home.root() / "volume/keys.json";
    TempHome::write(home.keys_file(), R"({"hosts":{}})");
    TempHome::write(outside, R"({"hosts":{}})");
    for (const auto& p : {home.keys_file(), outside}) {
      ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
      ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
    }
    KeyInfo info;
    info.hosts["h"] = LoginInfo{ApplicationLogin{"n", "renewed"}};
    EXPECT_EXIT(
        {
          if (c.mounted && !test_sandbox::bind_file(outside.c_str(), home.keys_file().c_str())) std::_Exit(126);
          auto saved = info.save();
          std::fprintf(stderr, "%s", saved ? "saved" : saved.error().message().c_str());
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "^saved$");
    auto written = c.mounted ? outside : home.keys_file();
    EXPECT_EQ(TempHome::read(written), info.render());
    struct stat st {};
    ASSERT_EQ(::stat(written.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

// Logins enough for a keys.json of `bytes` or so.
KeyInfo store_of_about(std::size_t bytes) {
  KeyInfo info;
  for (std::size_t i = 0; info.render().size() < bytes; ++i)
    info.hosts["host" + std::to_string(i) + ".example"] = LoginInfo{ApplicationLogin{"n", std::string(200, 'x')}};
  return info;
}

// A home whose keys.json is a container's volume: bind-mounted on its own over the
// home's, which a rename cannot replace.
struct KeysVolume {
  TempHome home;
  const std::filesystem::path volume = home.root() / "volume";

  KeysVolume() {
    std::filesystem::create_directories(volume);
    TempHome::write(home.keys_file(), "");
  }
  // In a child, in a mount namespace of its own: the volume holding `text`, on a file
  // system of `tmpfs_bytes` when not 0. Ends the child with 126 when it cannot be made.
  void mount(std::size_t tmpfs_bytes, const std::string& text) const {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      std::_Exit(126);
    const std::string size = "size=" + std::to_string(tmpfs_bytes);
    if (tmpfs_bytes && ::mount("none", volume.c_str(), "tmpfs", 0, size.c_str()) != 0) std::_Exit(126);
    TempHome::write(volume / "keys.json", text);
    if (::mount((volume / "keys.json").c_str(), home.keys_file().c_str(), nullptr, MS_BIND, nullptr) != 0)
      std::_Exit(126);
  }
};

// keys.json saved in place is never empty nor cut. A disk without room for the longer
// text, and a write that fails halfway (a file-size limit here), leave the old text
// whole, and the save fails with the system's error. A shorter text leaves nothing of
// the old one.
TEST(KeysFile, SavedInPlaceItHoldsTheOldTextOrTheNewNeverAPart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  if (!test_sandbox::can_make([] { return ::unshare(CLONE_NEWNS) == 0; }))
    GTEST_SKIP() << "cannot make a mount namespace here";
  const KeyInfo old = store_of_about(3900), longer = store_of_about(9000), shorter = store_of_about(100);
  enum Obstacle { none, no_room, size_limit };
  struct Case {
    const char* name;
    Obstacle obstacle;
    const KeyInfo& next;
    const char* outcome;  // a pattern of the child's report
  } cases[] = {
      {"a shorter text", none, shorter, "saved; keys.json holds the new text"},
      {"a longer text", none, longer, "saved; keys.json holds the new text"},
      {"no room for the longer text", no_room, longer,
       "No space left on device \\(os error 28\\); keys.json holds the old text"},
      {"a write that fails halfway", size_limit, longer, "File too large \\(os error 27\\); keys.json holds the old text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeysVolume v;
    const TempHome& home = v.home;
    const auto& volume = v.volume;
    auto child = [&] {
          v.mount(c.obstacle == no_room ? 64 * 1024 : 0, old.render());
          if (c.obstacle == no_room) {
            // The rest of the volume filled.
            support::UniqueFd filler(::open((volume / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            const std::string block(4096, 'f');
            while (::write(filler.get(), block.data(), block.size()) > 0) {
            }
          }
          if (c.obstacle == size_limit) {
            ::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{old.render().size() + 1000, RLIM_INFINITY};
            ::setrlimit(RLIMIT_FSIZE, &limit);
          }
          auto saved = c.next.save();
          const std::string text = TempHome::read(home.keys_file());
          std::fprintf(stderr, "%s; keys.json holds %s\n", saved ? "saved" : saved.error().message().c_str(),
                       text == old.render() ? "the old text" : text == c.next.render() ? "the new text" : "a part");
          std::_Exit(0);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), c.outcome);
  }
}

// A renewal reserves room for keys.json's save before its token request. Saved in
// place, the text is cut to its length whether it shrank or not, which lets go of what
// it did not fill: no blocks stay allocated past the text.
TEST(KeysFile, AnInPlaceSaveLetsGoOfTheRoomItReserved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  if (!test_sandbox::can_make([] { return ::unshare(CLONE_NEWNS) == 0; }))
    GTEST_SKIP() << "cannot make a mount namespace here";
  const KeyInfo old = store_of_about(3000);
  KeyInfo same = old;
  same.hosts.begin()->second = LoginInfo{ApplicationLogin{"m", std::string(200, 'y')}};
  ASSERT_EQ(same.render().size(), old.render().size());
  const KeyInfo shorter = store_of_about(1000), longer = store_of_about(6000);
  for (const auto& [name, next] : {std::pair{"shorter", &shorter}, {"as long", &same}, {"longer", &longer}}) {
    SCOPED_TRACE(name);
    KeysVolume v;
    auto child = [&] {
      v.mount(0, old.render());
      auto keys = pallo_client::keys::KeysJson::find();
      auto settle = pallo_client::keys::Settle::for_call();
      if (!keys || !keys->read(settle, pallo_client::keys::KeysJson::For::load)) std::_Exit(2);
      if (!keys->prepare_save(pallo_client::keys::kRenewalRoom)) std::_Exit(2);
      if (!keys->save_store(*next)) std::_Exit(3);
      struct stat st {};
      if (::stat(v.home.keys_file().c_str(), &st) != 0) std::_Exit(4);
      const long long past = st.st_blocks * 512LL - ((st.st_size + 4095) / 4096) * 4096;
      std::fprintf(stderr, "%s; %lld bytes allocated past the text\n",
                   TempHome::read(v.home.keys_file()) == next->render() ? "saved" : "not saved", std::max(past, 0LL));
      std::_Exit(0);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "saved; 0 bytes allocated past the text");
  }
}

// A further stop signal while keys.json is written in place ends the process only once
// the text is written and cut to length. The save is held in its cut (keys.json then
// holds the new text padded to the old one's length) while the signals come, on a
// thread that never takes them: the process must still be there when the cut is let
// through, and keys.json then holds the new text exactly.
TEST(KeysFile, AFurtherStopSignalWaitsForAnInPlaceSaveUnderWay) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  if (!test_sandbox::can_make([] { return ::unshare(CLONE_NEWNS) == 0; }))
    GTEST_SKIP() << "cannot make a mount namespace here";
  const KeyInfo old = store_of_about(6000), next = store_of_about(300);
  KeysVolume v;
  const auto& volume = v.volume;
  auto ended = test_child::run(
      [&] {
        v.mount(0, old.render());
        support::stop_signal::install(support::stop_signal::Further::end_at_once);
        const sigset_t stop = support::stop_signal::stop_set();
        std::atomic<int> listener = 0;
        std::thread([&] {
          ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
          int held = test_sandbox::hold_syscall(__NR_ftruncate);
          listener = held;
          if (held >= 0) (void)next.save();
          for (;;) ::pause();
        }).detach();
        while (listener == 0) std::this_thread::yield();
        if (listener < 0) ::_exit(126);
        __u64 cut = test_sandbox::next_held_call(listener, 5000);
        if (cut == 0) ::_exit(3);
        std::thread([&] {
          ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          std::printf("still there after 300 ms");
          std::fflush(stdout);
          test_sandbox::let_through(listener, cut);
          for (;;) ::pause();
        }).detach();
        // The first signal asks for a graceful stop, which nobody here carries out; a
        // further one ends the process, on this thread.
        for (;;) {
          ::kill(::getpid(), SIGTERM);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      },
      std::chrono::seconds(20));
  if (ended.exited_with(126)) GTEST_SKIP() << "cannot hold a system call here";
  EXPECT_TRUE(ended.ended_by(SIGTERM)) << ended.how();
  EXPECT_EQ(ended.message, "still there after 300 ms");
  EXPECT_EQ(TempHome::read(volume / "keys.json"), next.render());
}

// A reader that takes no lock (the pallo client, jq, a sync tool) finds the old text or
// the new between the steps of an in-place save, never an empty or a broken one: the new
// bytes go over the old, and the file is cut only after. Every write and cut of the
// saves is held while keys.json is read without a lock; texts within one page.
TEST(KeysFile, AReaderWithoutTheLockFindsTheOldTextOrTheNew) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  if (!test_sandbox::can_make([] { return ::unshare(CLONE_NEWNS) == 0; }))
    GTEST_SKIP() << "cannot make a mount namespace here";
  const KeyInfo old = store_of_about(2000);
  const KeyInfo shorter = store_of_about(300), longer = store_of_about(3800);
  for (const KeyInfo* next : {&shorter, &longer}) {
    SCOPED_TRACE(next == &shorter ? "a shorter text" : "a longer text");
    KeysVolume v;
    const TempHome& home = v.home;
    auto ended = test_child::run(
        [&] {
          v.mount(0, old.render());
          int broken = 0;
          auto read_once = [&] {
            auto info = KeyInfo::parse(TempHome::read(home.keys_file()));
            if (!info || (*info != old && *info != *next)) ++broken;
          };
          std::atomic<int> listener = 0;
          std::atomic<bool> saved = false;
          std::thread saver([&] {
            int held = test_sandbox::hold_syscalls(__NR_pwrite64, __NR_ftruncate);
            listener = held;
            for (int i = 0; held >= 0 && i < 6; ++i) (void)(i % 2 ? old : *next).save();
            saved = true;
          });
          while (listener == 0) std::this_thread::yield();
          if (listener < 0) ::_exit(126);
          int held_calls = 0;
          while (!saved) {
            __u64 call = test_sandbox::next_held_call(listener, 50);
            if (call == 0) continue;
            ++held_calls;
            for (int i = 0; i < 20; ++i) read_once();
            test_sandbox::let_through(listener, call);
          }
          saver.join();
          std::printf("%s held calls, %d broken reads", held_calls >= 12 ? "enough" : "too few", broken);
          return 0;
        },
        std::chrono::seconds(30));
    if (ended.exited_with(126)) GTEST_SKIP() << "cannot hold a system call here";
    EXPECT_TRUE(ended.exited_with(0)) << ended.how();
    EXPECT_EQ(ended.message, "enough held calls, 0 broken reads");
  }
}

TEST(KeysFile, SaveThroughASymbolicLinkKeepsTheLink) {
  TempHome home;
  auto real = home.root() / "dotfiles/keys.json";
  TempHome::write(real, R"({"hosts":{}})");
  std::filesystem::create_directories(home.data_dir());
  std::filesystem::create_symlink(real, home.keys_file());
  KeyInfo info;
  info.hosts["h"] = LoginInfo{ApplicationLogin{"n", "t"}};
  ASSERT_TRUE(info.save());
  EXPECT_TRUE(std::filesystem::is_symlink(home.keys_file()));
  EXPECT_EQ(TempHome::read(real), info.render());
}

// Readers see the old text or the new, never a part: of a keys.json replaced by a
// rename, and of one written in place (bind-mounted on its own), whose readers wait
// for the write under way.
TEST(KeysFile, ConcurrentReadersNeverSeeAPartialFile) {
  const KeyInfo big = store_of_about(80000), small = store_of_about(100);
  // The number of reads that found neither text.
  auto readers_failures = [&] {
    std::atomic<bool> done = false;
    std::atomic<int> failures = 0;
    std::thread reader([&] {
      while (!done) {
        auto info = KeyInfo::load();
        if (!info || (*info != big && *info != small)) ++failures;
      }
    });
    for (int i = 0; i < 40; ++i)
      if (!(i % 2 ? big : small).save()) ++failures;
    done = true;
    reader.join();
    return failures.load();
  };
  {
    SCOPED_TRACE("replaced");
    TempHome home;
    ASSERT_TRUE(big.save());
    EXPECT_EQ(readers_failures(), 0);
  }
  if (::geteuid() != 0 || !test_sandbox::can_make([] { return ::unshare(CLONE_NEWNS) == 0; })) return;
  SCOPED_TRACE("written in place");
  KeysVolume v;
  auto child = [&] {
    v.mount(0, big.render());
    std::fprintf(stderr, "failures: %d\n", readers_failures());
    std::_Exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "failures: 0\n");
}

// A FIFO (or a device) standing at keys.json is looked at, never opened: a program
// waiting to write to it goes on waiting for a reader, and the load fails naming it.
TEST(KeysFile, AFifoAtKeysJsonIsNeverOpened) {
  TempHome home;
  std::filesystem::create_directories(home.data_dir());
  ASSERT_EQ(::mkfifo(home.keys_file().c_str(), 0600), 0);
  std::atomic<bool> writer_opened = false;
  std::thread writer([&] {
    support::UniqueFd fd(::open(home.keys_file().c_str(), O_WRONLY | O_CLOEXEC));
    writer_opened = true;
  });
  std::this_thread::sleep_for(50ms);
  auto loaded = KeyInfo::load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), home.keys_file().string() + " is not a regular file");
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(writer_opened);
  support::UniqueFd reader(::open(home.keys_file().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  writer.join();
}

// Every process locks keys.json's folders in one order, by device then inode, each once:
// whichever way a link points between two folders (two homes whose keys.json link into
// each other's folders would otherwise hold each other's renewal), and a link into
// keys.json's own folder locks that folder once (a second flock of it would wait on the
// first).
TEST(KeysLock, FoldersAreLockedOnceEachByDeviceThenInode) {
  namespace fs = std::filesystem;
  TempHome home;
  const fs::path a = home.root() / "a", b = home.root() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  struct Case {
    fs::path keys, target;
    std::size_t folders;
  } cases[] = {{a / "keys.json", b / "dotfile.json", 2}, {b / "keys.json", a / "dotfile.json", 2},
               {a / "keys.json", a / "dotfile.json", 1}, {b / "keys.json", b / "keys.json", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys.string() + " -> " + c.target.string());
    fs::remove(c.keys);
    TempHome::write(c.target, "{\"hosts\": {}}");
    if (c.keys != c.target) fs::create_symlink(c.target, c.keys);
    auto keys = pallo_client::keys::KeysJson::at(c.keys);
    ASSERT_TRUE(keys);
    auto folders = pallo_client::keys::lock_order(*keys);
    ASSERT_EQ(folders.size(), c.folders);
    for (std::size_t i = 1; i < folders.size(); ++i)
      EXPECT_LT(std::tie(folders[i - 1].dev, folders[i - 1].ino), std::tie(folders[i].dev, folders[i].ino));
    std::set<fs::path> paths;
    for (const auto& f : folders) paths.insert(f.path);
    EXPECT_TRUE(paths.contains(c.keys.parent_path()));
    EXPECT_TRUE(paths.contains(c.target.parent_path()));
    fs::remove(c.keys);
    fs::remove(c.target);
  }
}

TEST(KeysLookup, ExactHostKeyForBothKinds) {
  KeyInfo info;
  info.hosts["forge.example"] = LoginInfo{ApplicationLogin{"n", "app"}};
  info.hosts["forge.example:3000/git"] = LoginInfo{OAuthLogin{"n", "oauth", "r", {}}};
  info.hosts["Upper.example"] = LoginInfo{ApplicationLogin{"n", "upper"}};
  EXPECT_EQ(info.host_token(url("https://forge.example/")), "app");
  EXPECT_EQ(info.host_token(url("http://forge.example:3000/git/")), "oauth");
  EXPECT_EQ(info.host_token(url("https://upper.example/")), std::nullopt);
  EXPECT_EQ(info.host_token(url("https://forge.example:3000/")), std::nullopt);
  EXPECT_EQ(info.get_login(url("https://other.example/")), nullptr);
}

}  // namespace

// The file allows years far outside what a nanosecond clock counts: such expiries
// saturate instead of wrapping, so year 9999 never expires and year -9999 always has.
TEST(OffsetDateTime, InstantSaturatesOutsideTheClockRange) {
  using pallo_client::keys::OffsetDateTime;
  using Ns = std::chrono::sys_time<std::chrono::nanoseconds>;
  OffsetDateTime far{9999, 365, 23, 59, 59, 999999999, 0, 0, 0};
  OffsetDateTime past{-9999, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(far.instant(), Ns::max());
  EXPECT_EQ(past.instant(), Ns::min());
  OffsetDateTime normal{2024, 32, 1, 2, 3, 5, 1, 0, 0};  // 2024-02-01T01:02:03.000000005+01:00
  EXPECT_EQ(OffsetDateTime::from_instant(normal.instant()), (OffsetDateTime{2024, 32, 0, 2, 3, 5, 0, 0, 0}));
}
