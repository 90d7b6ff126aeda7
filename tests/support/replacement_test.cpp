// What a replaced file keeps, and the route that keeps it: tried as users meet it (a
// server run as root over a user's file, a file mounted on its own in a container,
// another program at the file while it is written in place).
#include "support/replacement.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "support/file_id.hpp"
#include "support/text_lock.hpp"
#include "support/unique_fd.hpp"
#include "tests/common/as_user.hpp"
#include "tests/common/child.hpp"
#include "tests/common/file_flags.hpp"
#include "tests/common/sandbox.hpp"

namespace {

namespace fs = std::filesystem;

using test_user::kNobody;
constexpr std::string_view kAcl = "system.posix_acl_access";

struct Dir {
  fs::path path;
  explicit Dir(mode_t mode = 0700) {
    char tmpl[] = "/tmp/replacement-XXXXXX";
    path = ::mkdtemp(tmpl);
    ::chmod(path.c_str(), mode);
  }
  ~Dir() { fs::remove_all(path); }
  std::set<std::string> entries() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(path)) out.insert(e.path().filename());
    return out;
  }
};

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void make_file(const fs::path& p, const std::string& text, uid_t owner, mode_t mode) {
  std::ofstream(p) << text;
  ASSERT_EQ(::chown(p.c_str(), owner, owner), 0);
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

// An access ACL as the kernel stores it, with the permissions of user::, user:daemon:,
// group::, mask:: and other::.
std::string access_acl(std::uint16_t user, std::uint16_t daemon, std::uint16_t group, std::uint16_t mask,
                       std::uint16_t other) {
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  } entries[] = {{0x01, user, ~0u}, {0x02, daemon, 1}, {0x04, group, ~0u}, {0x10, mask, ~0u}, {0x20, other, ~0u}};
  std::uint32_t version = 2;
  std::string out(reinterpret_cast<const char*>(&version), sizeof version);
  out.append(reinterpret_cast<const char*>(entries), sizeof entries);
  return out;
}

// user::rw-, user:daemon:rw-, group::r--, mask::rw-, other::---.
std::string daemon_acl() { return access_acl(6, 6, 4, 6, 0); }

std::string attribute(const fs::path& p, std::string_view name) {
  char buf[256];
  ssize_t n = ::lgetxattr(p.c_str(), std::string(name).c_str(), buf, sizeof buf);
  return n < 0 ? "<none>" : std::string(buf, static_cast<std::size_t>(n));
}

// Drops CAP_FOWNER from the effective set: a server given CAP_CHOWN but not CAP_FOWNER.
bool without_fowner() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_TO_INDEX(CAP_FOWNER)].effective &= ~CAP_TO_MASK(CAP_FOWNER);
  return ::syscall(SYS_capset, &header, data) == 0;
}

// A container's user namespace that maps root to root and 65534 to another real user
// (1000): a file of the real nobody's shows the overflow id 65534 there, which a new
// file given it would pass to that other user.
bool in_container() { return test_sandbox::in_user_namespace("0 0 1\n65534 1000 1\n", "0 0 1\n65534 1000 1\n"); }

const char* route_name(const support::Replacement& r) {
  return r.route() == support::Replacement::Route::atomic ? "atomic" : "in_place";
}

// Runs `body` in a child after `setup` (which may change its identity or namespace):
// status 126 when setup fails, and the test skips.
template <class Setup, class Body>
test_child::Ended in_child(Setup setup, Body body) {
  return test_child::run([&] { return setup() ? body() : 126; });
}

// Replaces `target` with `text`: the route taken, and the error if any.
std::string replace(const fs::path& target, const std::string& text) {
  auto r = support::Replacement::prepare(target, {.new_mode = 0600, .in_place = {}});
  if (!r) return "prepare: " + std::to_string(static_cast<int>(r.error().refusal)) + "/" + std::to_string(r.error().err);
  std::string route = route_name(*r);
  if (auto w = r->write(text); !w) return route + " write: " + std::to_string(w.error().err);
  if (auto c = r->commit(); !c)
    return route + " commit: " + std::to_string(static_cast<int>(c.error().refusal)) + "/" + std::to_string(c.error().err);
  return route;
}

// A file replaced by a server run as root keeps its owner, group, mode, access ACL and
// user attributes, and is still replaced atomically (a new inode): the user's own file,
// another user's file, and one written by a server that may give files away
// (CAP_CHOWN) but not change another's mode (no CAP_FOWNER), which must set the mode
// before the file is given away.
TEST(Replacement, AReplacedFileKeepsWhatItsOwnerSet) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  struct Case {
    const char* name;
    uid_t owner;
    bool (*setup)();
    bool acl;  // else none, in a folder whose default ACL a new file would take
  } cases[] = {
      {"the server's own file", 0, [] { return true; }, true},
      {"a user's file", kNobody, [] { return true; }, true},
      {"a user's file, without CAP_FOWNER", kNobody, without_fowner, true},
      {"a file without an ACL in a folder with a default one", kNobody, [] { return true; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dir dir(0755);
    auto target = dir.path / "keys.json";
    make_file(target, "old", c.owner, 0640);
    if (::setxattr(target.c_str(), "user.note", "kept", 4, 0) != 0) GTEST_SKIP() << "no user attributes here";
    std::string acl = c.acl ? daemon_acl() : "<none>";
    if (c.acl) ASSERT_EQ(::setxattr(target.c_str(), kAcl.data(), acl.data(), acl.size(), 0), 0);
    std::string folder_acl = daemon_acl();
    if (!c.acl)
      ASSERT_EQ(::setxattr(dir.path.c_str(), "system.posix_acl_default", folder_acl.data(), folder_acl.size(), 0), 0);
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);

    auto child = in_child(c.setup, [&] {
      std::printf("%s", replace(target, "new").c_str());
      return 0;
    });
    if (child.status() == 126) GTEST_SKIP() << "cannot drop CAP_FOWNER here";
    EXPECT_EQ(child.message, "atomic");
    EXPECT_EQ(read(target), "new");
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, c.owner);
    EXPECT_EQ(after.st_gid, c.owner);
    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
    EXPECT_EQ(attribute(target, kAcl), acl);
    EXPECT_EQ(attribute(target, "user.note"), "kept");
    EXPECT_EQ(dir.entries(), std::set<std::string>{"keys.json"});
  }
}

// A file bind-mounted on its own (a container's single-file volume) cannot be renamed
// over (EBUSY): it is written in place, and the file outside the container holds the
// new content.
TEST(Replacement, AFileMountedOnItsOwnIsWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  Dir outside(0755), inside(0755);
  auto source = outside.path / "keys.json", target = inside.path / "keys.json";
  make_file(source, "old login", 0, 0600);
  make_file(target, "", 0, 0600);
  auto child = in_child([&] { return test_sandbox::bind_file(source.c_str(), target.c_str()); },
                        [&] {
                          std::printf("%s", replace(target, "renewed login").c_str());
                          return 0;
                        });
  if (child.status() == 126) GTEST_SKIP() << "cannot bind-mount here";
  EXPECT_EQ(child.message, "in_place");
  EXPECT_EQ(read(source), "renewed login");
  EXPECT_EQ(inside.entries(), std::set<std::string>{"keys.json"});
}

// In place, the file must end as what was written: another program that truncates or
// appends to it meanwhile fails the write (truncated, the appends would leave zeros
// then the rest); one that holds a lock on it refuses the write before anything is
// written. The server runs as nobody over root's file, which it may write but not give
// back: the in-place route.
TEST(Replacement, InPlaceTheFileEndsAsWrittenOrTheWriteFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as nobody";
  using support::Refusal;
  struct Case {
    const char* name;
    void (*meanwhile)(const char* path);
    Refusal refusal;
  } cases[] = {
      {"left alone", [](const char*) {}, Refusal::none},
      {"truncated", [](const char* p) { (void)!::truncate(p, 0); }, Refusal::changed_meanwhile},
      {"appended to", [](const char* p) { std::ofstream(p, std::ios::app) << "theirs"; }, Refusal::changed_meanwhile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dir dir(0777);
    auto target = dir.path / "t.bin";
    make_file(target, "old content", 0, 0666);
    auto child = in_child([] { return test_user::become(); }, [&] {
      auto r = support::Replacement::prepare(target, {.new_mode = 0600, .in_place = {}});
      if (!r) return 2;
      std::printf("%s ", route_name(*r));
      if (!r->write("first half ")) return 3;
      c.meanwhile(target.c_str());
      if (!r->write("second half")) return 4;
      auto done = r->commit();
      std::printf("%d", done ? 0 : static_cast<int>(done.error().refusal));
      return 0;
    });
    ASSERT_EQ(child.status(), 0);
    EXPECT_EQ(child.message, std::string("in_place ") + std::to_string(static_cast<int>(c.refusal)));
    if (c.refusal == Refusal::none) EXPECT_EQ(read(target), "first half second half");
  }

  Dir dir(0777);
  auto target = dir.path / "t.bin";
  make_file(target, "old content", 0, 0666);
  support::UniqueFd holder(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  auto child = in_child([] { return test_user::become(); }, [&] {
    auto r = support::Replacement::prepare(target, {.new_mode = 0600, .in_place = {}});
    std::printf("%d", r ? -1 : static_cast<int>(r.error().refusal));
    return 0;
  });
  EXPECT_EQ(child.message, std::to_string(static_cast<int>(Refusal::locked)));
  EXPECT_EQ(read(target), "old content");
}

// An append-only or immutable folder (chattr +a, +i) lets no name in it be replaced or
// removed: a new file there could never be renamed over the target, and its hidden name
// would stay for good. A file in it is written in place instead (the same inode), and a
// missing target or a symbolic link, which the in-place route cannot take, is refused
// before anything is made there.
TEST(Replacement, AnAppendOnlyOrImmutableFolderKeepsItsNames) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set inode flags";
  for (const auto& c : test_flags::kFixingFlags) {
    SCOPED_TRACE(c.name);
    Dir dir(0755);
    auto target = dir.path / "keys.json";
    make_file(target, "an old and longer text", 0, 0640);
    fs::create_symlink("keys.json", dir.path / "link");
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    // Declared after the folder, so that it is cleared before the folder goes.
    test_flags::FileFlag flag(dir.path, c.flag);
    if (!flag.set()) GTEST_SKIP() << "no inode flags here";
    const std::set<std::string> names{"keys.json", "link"};

    EXPECT_EQ(replace(target, "new"), "in_place");
    EXPECT_EQ(read(target), "new");
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(dir.entries(), names);

    EXPECT_EQ(replace(dir.path / "new.json", "new"), "prepare: 0/" + std::to_string(EPERM));
    EXPECT_EQ(replace(dir.path / "link", "through the link"), "prepare: 0/" + std::to_string(ELOOP));
    EXPECT_EQ(read(target), "new");
    EXPECT_EQ(dir.entries(), names);
  }
}

// A whole text goes only into the file its caller read, and only while the path the
// caller read it by still leads there: on either route, checked as the text goes (in
// place, once readers holding the text lock have let go; atomic, right before the
// rename). A file renamed over the target since the read (an editor's save), a link
// pointed at another file, or a route held on another file than the one read gets
// nothing, and neither does any other file: the text was made from the file read. In
// place, the text goes only over the bytes the caller read: a file another program
// emptied meanwhile, to write its own text, gets nothing either.
TEST(Replacement, APutWritesOnlyTheFileItsCallerReadByThePathItReadItBy) {
  using support::Refusal;
  enum Meanwhile { nothing, renamed_over, removed, link_pointed_elsewhere, held_file_not_the_one_read, emptied };
  struct Case {
    const char* name;
    bool in_place;
    Meanwhile meanwhile;
  } cases[] = {
      {"in place, unchanged", true, nothing},
      {"in place, another file renamed over it while readers held it", true, renamed_over},
      {"in place, removed while readers held it", true, removed},
      {"in place, the link pointed elsewhere while readers held it", true, link_pointed_elsewhere},
      {"in place, a held file other than the one read", true, held_file_not_the_one_read},
      {"in place, emptied by another program while readers held it", true, emptied},
      {"atomic, unchanged", false, nothing},
      {"atomic, another file renamed over it", false, renamed_over},
      {"atomic, removed", false, removed},
      {"atomic, the link pointed elsewhere", false, link_pointed_elsewhere},
      {"atomic, a file other than the one read", false, held_file_not_the_one_read},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dir dir;
    const fs::path target = dir.path / "keys.json", other = dir.path / "other.json", link = dir.path / "link";
    std::ofstream(target) << "the old text";
    std::ofstream(other) << "another file";
    fs::create_symlink(target, link);
    // The caller read the target through the link; in the last row, it read the other file.
    auto read_id = support::file_at(c.meanwhile == held_file_not_the_one_read ? other : target, true);
    ASSERT_TRUE(read_id && *read_id);
    const bool other_read = c.meanwhile == held_file_not_the_one_read;
    const support::TextOrigin origin{other_read ? other : link, *read_id,
                                     std::string_view(other_read ? "another file" : "the old text")};

    const support::ReplaceOptions options{.new_mode = 0600, .in_place = {.lock = false, .whole_text = true, .pad = ' '}};
    std::optional<support::Replacement> atomic;
    std::optional<support::InPlaceFile> in_place;
    support::UniqueFd folder(::open(dir.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (c.in_place) {
      auto opened = support::InPlaceFile::open(folder.get(), target, 0, options.in_place);
      ASSERT_TRUE(opened);
      in_place.emplace(std::move(*opened));
    } else {
      auto prepared = support::Replacement::prepare(target, options);
      ASSERT_TRUE(prepared);
      ASSERT_EQ(prepared->route(), support::Replacement::Route::atomic);
      atomic.emplace(std::move(*prepared));
    }
    // A reader holds the text lock while the change is made; its descriptor also keeps
    // the held file readable once it is renamed away.
    support::UniqueFd reader(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(reader);
    ASSERT_TRUE(support::lock_text(reader.get(), support::TextLock::shared));
    auto change = [&] {
      if (c.meanwhile == renamed_over) {
        std::ofstream(dir.path / "incoming") << "renamed in";
        EXPECT_EQ(::rename((dir.path / "incoming").c_str(), target.c_str()), 0);
      } else if (c.meanwhile == removed) {
        EXPECT_EQ(::unlink(target.c_str()), 0);
      } else if (c.meanwhile == emptied) {
        EXPECT_EQ(::truncate(target.c_str(), 0), 0);
      } else if (c.meanwhile == link_pointed_elsewhere) {
        fs::create_symlink(other, dir.path / "link.new");
        EXPECT_EQ(::rename((dir.path / "link.new").c_str(), link.c_str()), 0);
      }
    };
    const auto readers_until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::optional<std::expected<void, support::ReplaceError>> put;
    if (c.in_place) {
      std::atomic<bool> waiting = false;
      std::thread writer([&] {
        waiting = true;
        put = in_place->put("a new text, longer than the old one", origin, readers_until);
      });
      while (!waiting) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the writer waits for the reader
      change();
      support::unlock_text(reader.get());
      writer.join();
    } else {
      change();
      put = atomic->put("a new text, longer than the old one", origin, readers_until);
    }

    ASSERT_TRUE(put);
    char held[64] = {};
    EXPECT_EQ(::pread(reader.get(), held, sizeof held, 0),
              c.meanwhile == emptied ? 0 : c.meanwhile == nothing && c.in_place ? 35 : 12);
    if (c.meanwhile == nothing) {
      EXPECT_TRUE(*put) << put->error().err;
      EXPECT_EQ(read(target), "a new text, longer than the old one");
    } else if (c.meanwhile == emptied) {
      ASSERT_FALSE(*put);
      EXPECT_EQ(put->error().refusal, Refusal::changed_since_read);
      EXPECT_EQ(read(target), "");
    } else {
      ASSERT_FALSE(*put);
      EXPECT_EQ(put->error().refusal, Refusal::removed_meanwhile);
      EXPECT_STREQ(held, "the old text");
      if (c.meanwhile == removed) EXPECT_FALSE(fs::exists(target));
      else EXPECT_EQ(read(target), c.meanwhile == renamed_over ? "renamed in" : "the old text");
    }
    EXPECT_EQ(read(other), "another file");
    std::set<std::string> left{"keys.json", "link", "other.json"};
    if (c.meanwhile == removed) left.erase("keys.json");
    EXPECT_EQ(dir.entries(), left);
  }
}

// The writer waits for readers holding the text lock only until the time its caller
// gives (what is left of the call's wait for keys.json), then writes all the same.
TEST(Replacement, APutWaitsForReadersOnlyUntilTheTimeGiven) {
  Dir dir;
  const fs::path target = dir.path / "keys.json";
  std::ofstream(target) << "the old text";
  support::UniqueFd folder(::open(dir.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  auto file = support::InPlaceFile::open(folder.get(), target, 0, {.lock = false, .whole_text = true, .pad = ' '});
  ASSERT_TRUE(file);
  support::UniqueFd reader(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(support::lock_text(reader.get(), support::TextLock::shared));
  const auto start = std::chrono::steady_clock::now();
  auto put = file->put("the new text", {target, *support::file_at(target, false)},
                       start + std::chrono::milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(put);
  EXPECT_EQ(read(target), "the new text");
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, support::kTextLockWait);
}

// Where an attribute cannot be given to the new file (the file system refuses it), the
// file is written in place instead, keeping it; the new file made to find that out
// leaves no name behind, also when the held file then refuses the write (the hidden-name
// route: no unnamed files here). Any other failure (a full disk) fails the replacement
// with the file untouched, never emptied in place.
TEST(Replacement, AnAttributeThatCannotBeCarriedKeepsTheFileInPlaceAndLeavesNoName) {
  struct Case {
    const char* name;
    int refusal;  // what giving an attribute answers
    bool held;    // another holds a lock on the file
    std::string said, content;
  } cases[] = {
      {"refused", EPERM, false, "in_place", "new"},
      {"refused, the file held by another", EPERM, true,
       "prepare: " + std::to_string(static_cast<int>(support::Refusal::locked)) + "/" + std::to_string(EWOULDBLOCK), "old"},
      {"the disk full", ENOSPC, false, "prepare: 0/" + std::to_string(ENOSPC), "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refuse_attributes = [&] {
      return test_sandbox::without_unnamed_files() && test_sandbox::refuse_syscall(__NR_fsetxattr, c.refusal);
    };
    if (!test_sandbox::can_make(refuse_attributes)) GTEST_SKIP() << "cannot filter system calls here";
    Dir dir;
    auto target = dir.path / "t.bin";
    make_file(target, "old", ::geteuid(), 0640);
    if (::setxattr(target.c_str(), "user.note", "kept", 4, 0) != 0) GTEST_SKIP() << "no user attributes here";
    support::UniqueFd holder(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
    if (c.held) ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
    auto child = in_child(refuse_attributes, [&] {
      std::printf("%s", replace(target, "new").c_str());
      return 0;
    });
    ASSERT_EQ(child.status(), 0);
    EXPECT_EQ(child.message, c.said);
    EXPECT_EQ(read(target), c.content);
    EXPECT_EQ(attribute(target, "user.note"), "kept");
    EXPECT_EQ(dir.entries(), std::set<std::string>{"t.bin"});
  }
}

// A user who is not root gives a new file what an executable of theirs keeps: a
// read-only mode (0555), an ACL and user attributes (a browser's
// user.xdg.origin.url). A user attribute needs a file its giver may write, so the
// attributes and the ACL go first, then the mode; the same where links are refused and
// the file is copied under a hidden name at the end.
TEST(Replacement, AReadOnlyModeIsGivenAfterTheAttributes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as nobody";
  struct Case {
    const char* name;
    bool (*setup)();
  } cases[] = {
      {"named at the end", [] { return test_user::become(); }},
      {"copied where links are refused", [] { return test_sandbox::without_links() && test_user::become(); }},
  };
  const std::string acl = access_acl(5, 5, 5, 5, 5);
  const support::KeptAttributes kept{
      kNobody, kNobody, 0555, {{"user.xdg.origin.url", "https://forge.example/k"}, {std::string(kAcl), acl}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dir dir(0755);
    ASSERT_EQ(::chown(dir.path.c_str(), kNobody, kNobody), 0);
    if (::setxattr(dir.path.c_str(), "user.probe", "x", 1, 0) != 0) GTEST_SKIP() << "no user attributes here";
    ::removexattr(dir.path.c_str(), "user.probe");
    auto child = in_child(c.setup, [&] {
      support::UniqueFd folder(::open(dir.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      auto file = support::NewFile::create(folder.get());
      int err = !file ? file.error() : file->write("new");
      if (!err) err = file->keep(kept);
      if (!err) err = file->commit("kestrune", 0600);
      std::printf("%d", err);
      return 0;
    });
    if (child.exited_with(126)) GTEST_SKIP() << "cannot refuse links here";
    EXPECT_EQ(child.message, "0");
    auto target = dir.path / "kestrune";
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0555u);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(read(target), "new");
    EXPECT_EQ(attribute(target, "user.xdg.origin.url"), "https://forge.example/k");
    EXPECT_EQ(attribute(target, kAcl), acl);
    EXPECT_EQ(dir.entries(), std::set<std::string>{"kestrune"});
  }
}

// In a user namespace that does not map a file's owner or group (a container), the
// file shows the overflow id, which here is another real user's: a new file given that
// id would belong to them. Such a file is written in place, keeping its real owner.
TEST(Replacement, AnOwnerOrGroupTheNamespaceDoesNotMapIsKeptInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a user namespace with another's ids";
  struct Case {
    const char* name;
    uid_t owner;
    gid_t group;
  } cases[] = {{"owner", kNobody, 0}, {"group", 0, kNobody}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dir dir(0755);
    auto target = dir.path / "keys.json";
    std::ofstream(target) << "old";
    ASSERT_EQ(::chown(target.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
    auto child = in_child(in_container, [&] {
      std::printf("%s", replace(target, "new").c_str());
      return 0;
    });
    if (child.exited_with(126)) GTEST_SKIP() << "cannot make a user namespace here";
    EXPECT_EQ(child.message, "in_place");
    EXPECT_EQ(read(target), "new");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.owner);
    EXPECT_EQ(st.st_gid, c.group);
    EXPECT_EQ(dir.entries(), std::set<std::string>{"keys.json"});
  }
}

}  // namespace
