// Replacing a file through a new one beside it: readers never see a part, nothing is left
// behind on failure, and what was written lands whole under the target's name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "support/new_file.hpp"
#include "support/process_end.hpp"
#include "support/random.hpp"
#include "support/unique_fd.hpp"
#include "support/utf8.hpp"
#include "tests/common/child.hpp"
#include "tests/common/sandbox.hpp"

namespace {

namespace fs = std::filesystem;

struct Dir {
  fs::path path;
  support::UniqueFd fd;
  Dir() {
    char tmpl[] = "/tmp/new-file-XXXXXX";
    path = ::mkdtemp(tmpl);
    fd.reset(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  ~Dir() { fs::remove_all(path); }
  std::set<std::string> entries() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(path)) out.insert(e.path().filename());
    return out;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(path / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void write(const std::string& name, const std::string& text) const { std::ofstream(path / name) << text; }
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(NewFile, ReplacesTheTargetOnlyWhenCommitted) {
  Dir dir;
  dir.write("t", "old");
  {
    auto file = support::NewFile::create(dir.fd.get());
    ASSERT_TRUE(file) << file.error();
    ASSERT_EQ(file->write("new content"), 0);
    // While it is written the new file has no name (tmpfs takes unnamed files).
    EXPECT_EQ(dir.entries(), std::set<std::string>{"t"});
    EXPECT_EQ(dir.read("t"), "old");
    ASSERT_EQ(file->commit("t", 0640), 0);
    EXPECT_TRUE(file->committed());
  }
  EXPECT_EQ(dir.entries(), std::set<std::string>{"t"});
  EXPECT_EQ(dir.read("t"), "new content");
  EXPECT_EQ(mode_of(dir.path / "t"), 0640u);
}

TEST(NewFile, WhatIsNotCommittedLeavesNothingBehind) {
  Dir dir;
  dir.write("t", "old");
  {
    auto file = support::NewFile::create(dir.fd.get());
    ASSERT_TRUE(file);
    ASSERT_EQ(file->write("dropped"), 0);
  }
  {
    // The check right before the rename refuses: its answer is the commit's.
    auto file = support::NewFile::create(dir.fd.get());
    ASSERT_TRUE(file);
    ASSERT_EQ(file->write("refused"), 0);
    EXPECT_EQ(file->commit("t", 0644, [] { return EISDIR; }), EISDIR);
    EXPECT_FALSE(file->committed());
  }
  EXPECT_EQ(dir.entries(), std::set<std::string>{"t"});
  EXPECT_EQ(dir.read("t"), "old");
}

TEST(NewFile, ANamedNewFileReplacesAnOldOneAndNeverFollowsALink) {
  Dir dir;
  dir.write("victim", "keep");
  fs::create_symlink(dir.path / "victim", dir.path / "x.new");
  auto file = support::NewFile::create_named(dir.fd.get(), "x.new", 0644);
  ASSERT_TRUE(file) << file.error();
  ASSERT_EQ(file->write("bin"), 0);
  EXPECT_FALSE(fs::is_symlink(dir.path / "x.new"));
  ASSERT_EQ(file->commit("x", 0755), 0);
  EXPECT_EQ(dir.entries(), (std::set<std::string>{"victim", "x"}));
  EXPECT_EQ(dir.read("x"), "bin");
  EXPECT_EQ(dir.read("victim"), "keep");
  EXPECT_EQ(mode_of(dir.path / "x"), 0755u);
}

// With /proc in place but hard links refused (a sandbox's system-call filter), the
// unnamed file cannot be named: its bytes are copied once under a hidden name (by the
// kernel, or read and written where it cannot copy), which takes the owner, group and
// mode the file was given and replaces the target whole.
TEST(NewFile, AFileThatCannotBeNamedIsCopiedUnderAHiddenName) {
  if (!test_sandbox::can_make(test_sandbox::without_links)) GTEST_SKIP() << "cannot refuse links here";
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  // Given away as the download of another user's file would be (root only).
  const bool give_away = ::geteuid() == 0;
  constexpr uid_t kNobody = 65534;
  struct Case {
    const char* name;
    bool (*also)();
  } cases[] = {{"copied by the kernel", [] { return true; }},
               {"read and written", [] { return test_sandbox::refuse_syscall(__NR_copy_file_range, ENOSYS); }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dir dir;
    dir.write("t", "old");
    auto child = [&] {
      if (!test_sandbox::without_links() || !c.also()) std::_Exit(126);
      auto file = support::NewFile::create(dir.fd.get());
      if (!file || file->write(content) != 0) std::_Exit(2);
      bool unnamed = dir.entries() == std::set<std::string>{"t"};
      if (give_away && ::fchown(file->fd(), kNobody, kNobody) != 0) std::_Exit(3);
      int err = file->commit("t", 0640);
      std::fprintf(stderr, "unnamed=%d commit=%d", unnamed, err);
      std::_Exit(0);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "^unnamed=1 commit=0$");
    EXPECT_EQ(dir.entries(), std::set<std::string>{"t"});
    EXPECT_TRUE(dir.read("t") == content);
    struct stat st {};
    ASSERT_EQ(::stat((dir.path / "t").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, give_away ? kNobody : ::geteuid());
    EXPECT_EQ(st.st_gid, give_away ? kNobody : ::getegid());
  }
}

// The end of the process (a further stop signal) that comes while a file is being
// committed never takes the name the commit renames: the name and the rename are one
// section the end waits for, and an end that came first refuses the commit whole
// (ECANCELED: the process is ending), the target as it was and no name left. Here the
// end runs from the commit's own last check, the latest moment before that section;
// the unnamed route and the hidden-name route (no unnamed files) alike.
TEST(NewFile, AnEndThatComesDuringTheCommitNeverTakesTheNameItRenames) {
  struct Case {
    const char* name;
    bool (*setup)();
  } cases[] = {{"unnamed", [] { return true; }}, {"hidden name", test_sandbox::without_unnamed_files}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!test_sandbox::can_make(c.setup)) GTEST_SKIP() << "cannot refuse unnamed files here";
    EXPECT_EXIT(
        {
          if (!c.setup()) std::_Exit(126);
          std::string seen;
          {
            Dir dir;
            dir.write("t", "old");
            auto file = support::NewFile::create(dir.fd.get());
            int err = !file ? -1 : file->write("new") != 0 ? -2 : file->commit("t", 0644, [] {
              support::process_end::finish_now();
              return 0;
            });
            std::set<std::string> left = dir.entries();
            seen = "commit=" + std::to_string(err) + " t=" + dir.read("t") + " left=" + std::to_string(left.size());
          }
          std::fprintf(stderr, "%s", seen.c_str());
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "^commit=" + std::to_string(ECANCELED) + " t=old left=1$");
  }
}

// The end of the process that comes while a commit's rename is under way (the file
// named, the rename not yet made) waits for it: once the end is done, which is all a
// process that exits right after leaves, the target holds the new content and no name
// is left. The committing thread is held in its rename by a system-call filter while
// another thread ends the process; the unnamed route, and the hidden-name route (no
// unnamed files, or links refused so that the file is copied under a hidden name).
TEST(NewFile, AnEndThatComesDuringTheRenameWaitsForIt) {
  struct Case {
    const char* name;
    bool (*setup)();
  } cases[] = {{"unnamed", [] { return true; }},
               {"hidden name", test_sandbox::without_unnamed_files},
               {"copied under a hidden name", test_sandbox::without_links}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!test_sandbox::can_make(c.setup)) GTEST_SKIP() << "cannot filter system calls here";
    Dir dir, other;
    dir.write("t", "old");
    auto state = [&] {
      std::string names;
      for (const auto& name : dir.entries()) names += (names.empty() ? "" : ",") + name;
      return "t=" + dir.read("t") + " names=" + names;
    };
    auto child = test_child::run(
        [&]() -> int {
          if (!c.setup()) return 126;
          std::atomic<int> listener{0}, commit{-1};
          std::thread committer([&] {
            auto file = support::NewFile::create(dir.fd.get());
            if (!file || file->write("new") != 0) {
              listener = -2;
              return;
            }
            listener = test_sandbox::hold_syscall(__NR_renameat);
            if (listener >= 0) commit = file->commit("t", 0644);
          });
          auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
          while (listener == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
          // Where the rename cannot be held, the child ends at once (_exit: its threads go
          // with it).
          if (listener == -1) ::_exit(126);
          __u64 rename = listener > 0 ? test_sandbox::next_held_call(listener, 5000) : 0;
          if (rename == 0) {
            std::printf("the rename was never held");
            std::fflush(stdout);
            ::_exit(3);
          }
          std::printf("held: %zu names, t=%s; ", dir.entries().size(), dir.read("t").c_str());

          // The end, on a thread of its own; the state it leaves is taken as it is done.
          std::atomic<bool> ended{false};
          std::string at_end;
          std::thread end([&] {
            support::process_end::finish_now();
            at_end = state();
            ended = true;
          });
          // The end has begun once no other file can be committed.
          auto ending = [&] {
            auto file = support::NewFile::create(other.fd.get());
            return file ? file->commit("probe", 0600) == ECANCELED : file.error() == ECANCELED;
          };
          deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
          while (!ending() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
          // Time enough for an end that did not wait to be done.
          for (int i = 0; i < 300 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          bool waited = !ended;
          test_sandbox::let_through(listener, rename);
          committer.join();
          end.join();
          std::printf("the end waited=%d; commit=%d; at the end: %s", waited, commit.load(), at_end.c_str());
          return 0;
        },
        std::chrono::seconds(20));
    if (child.exited_with(126)) GTEST_SKIP() << "cannot hold a system call here";
    ASSERT_TRUE(child.exited_with(0)) << child.how() << ": " << child.message;
    EXPECT_EQ(child.message, "held: 2 names, t=old; the end waited=1; commit=0; at the end: t=new names=t");
    EXPECT_EQ(state(), "t=new names=t");
  }
}

// Runs in a child: the stages run in their order whatever the order of registration,
// a failing piece keeps no other from running, and once the process is ending, it stays so.
TEST(ProcessEnd, RunsTheStagesInOrderThenMakesNoMoreNames) {
  using support::process_end::Stage;
  EXPECT_EXIT(
      {
        std::string order;
        support::process_end::add(Stage::kept_logins_saved, [&] { order += "c"; });
        support::process_end::add(Stage::renewals_settled, [&] { order += "a"; });
        support::process_end::add(Stage::renewals_settled, [] { throw std::runtime_error("one failing"); });
        support::process_end::add(Stage::renewals_settled, [&] { order += "b"; });
        support::process_end::add(Stage::calls_answered, [&] { order += "0"; });
        support::process_end::finish();
        {
          // Gone before the exit, which runs no destructor of this scope.
          Dir dir;
          auto file = support::NewFile::create(dir.fd.get());
          // The unnamed file would need a temporary name to be renamed over the target.
          int err = file ? (file->write("x"), file->commit("t", 0644)) : -1;
          std::fprintf(stderr, "order=%s commit=%d left=%zu", order.c_str(), err, dir.entries().size());
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "order=0abc commit=" + std::to_string(ECANCELED) + " left=0");
}

TEST(Random, CharsComeFromTheAlphabetAndDiffer) {
  char a[32], b[32];
  ASSERT_TRUE(support::random_chars(a, "ab"));
  ASSERT_TRUE(support::random_chars(b, "0123456789ABCDEF"));
  EXPECT_EQ(std::string_view(a, 32).find_first_not_of("ab"), std::string_view::npos);
  EXPECT_EQ(std::string_view(b, 32).find_first_not_of("0123456789ABCDEF"), std::string_view::npos);
  auto x = support::random_hex(16), y = support::random_hex(16);
  ASSERT_TRUE(x && y);
  EXPECT_EQ(x->size(), 32u);
  EXPECT_NE(*x, *y);
}

TEST(Utf8, ControlCharacters) {
  struct Case {
    std::string text;
    bool control;
  } cases[] = {{"plain.txt", false}, {std::string("a\0b", 3), true}, {"tab\there", true}, {"del\x7f", true},
               {"c1\xC2\x85", true},  {"nbsp\xC2\xA0", false},          {"\xE2\x80\x8B", false}};
  for (const auto& c : cases) EXPECT_EQ(support::utf8::has_control(c.text), c.control) << c.text;
}

}  // namespace
