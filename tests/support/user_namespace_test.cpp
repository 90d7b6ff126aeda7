// The overflow ids that stand for an owner the user namespace does not map, read from
// a /proc laid out by the test.
#include "support/user_namespace.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace {

namespace fs = std::filesystem;

// A throwaway directory standing in for /proc. It is built anew inside the loop, so a file left
// out in one case cannot be found from the case before.
struct FakeProc {
  fs::path root;
  FakeProc() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/fake-proc-XXXXXX";
    root = ::mkdtemp(tmpl);
    fs::create_directories(root / "self");
    fs::create_directories(root / "sys/fs");
  }
  ~FakeProc() { fs::remove_all(root); }
  void put(const char* name, const char* text) const {
    // Null text leaves the file absent, which is not the same as an empty file; the no-/proc case
    // depends on that.
    if (text) std::ofstream(root / name) << text;
  }
};

TEST(OverflowIds, OnlyWhereTheNamespaceLeavesIdsUnmapped) {
  // First id inside, first id outside, count: 4294967295 ids from 0 end at 4294967294, leaving out
  // only the reserved id -1. The map in pieces adds up to the same: 1000 + 4294966295.
  constexpr const char* kAll = "         0          0 4294967295\n";
  struct Case {
    const char* name;
    const char *uid_map, *gid_map, *overflow_uid, *overflow_gid;
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
  } cases[] = {
      {"the initial namespace", kAll, kAll, "65534\n", "65534\n", std::nullopt, std::nullopt},
      {"a container's range", "0 100000 65536\n", "0 100000 65536\n", "1234\n", "4321\n", 1234, 4321},
      {"every id, in pieces", "0 0 1000\n1000 1000 4294966295\n", kAll, "7\n", "7\n", std::nullopt, std::nullopt},
      {"every user, some groups", kAll, "0 0 1\n", "7\n", "65534\n", std::nullopt, 65534},
      {"nothing to read (no /proc)", nullptr, nullptr, nullptr, nullptr, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProc proc;
    proc.put("self/uid_map", c.uid_map);
    proc.put("self/gid_map", c.gid_map);
    proc.put("sys/fs/overflowuid", c.overflow_uid);
    proc.put("sys/fs/overflowgid", c.overflow_gid);
    auto ids = support::read_overflow_ids(proc.root);
    EXPECT_EQ(ids.uid, c.uid);
    EXPECT_EQ(ids.gid, c.gid);
  }
}

}  // namespace
