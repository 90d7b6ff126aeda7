#include <sys/stat.h>

#include <gtest/gtest.h>

#include "pallo-client/src/client_info.hpp"
#include "pallo_client/temp_home.hpp"

namespace {

using pallo_client::client_info::ClientIds;
using pallo_client::client_info::get_client_info_for;
using pallo_client::client_info::parse_client_info_file;
using test_support::TempHome;

support::Url url(std::string_view text) { return *support::Url::parse(text); }

TEST(ClientIdFile, Parses) {
  struct Case {
    const char* text;
    ClientIds ids;
  } cases[] = {
      {"", {}},
      {"forge.example abc\n", {{"forge.example", "abc"}}},
      {"# comment\n\n   \nforge.example   abc  extra words\n", {{"forge.example", "abc"}}},
      {"a.example id1\r\nb.example id2\r\n", {{"a.example", "id1"}, {"b.example", "id2"}}},
      {"a.example first\na.example second", {{"a.example", "second"}}},
      {"a.example\u00a0id # trailing comment", {{"a.example", "id"}}},
  };
  for (const auto& c : cases) {
    auto ids = parse_client_info_file(c.text);
    ASSERT_TRUE(ids) << c.text;
    EXPECT_EQ(*ids, c.ids) << c.text;
  }
}

TEST(ClientIdFile, LineWithoutIdNamesItsNumber) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"forge.example", "missing client id on line 1"},
      {"# one\n# two\nforge.example\n", "missing client id on line 3"},
      {"good.example id\r\n\r\nforge.example # id\n", "missing client id on line 3"},
  };
  for (const auto& c : cases) {
    auto ids = parse_client_info_file(c.text);
    ASSERT_FALSE(ids) << c.text;
    EXPECT_EQ(ids.error().message(), c.message);
  }
}

TEST(ClientIdLookup, UserFileThenSystemFileThenTable) {
  TempHome home;
  auto user = home.root() / "user_ids";
  auto system = home.root() / "system_ids";
  std::vector<std::filesystem::path> files{user, home.root() / "missing", system};
  ClientIds table{{"table.example", "from-table"}, {"both.example", "table-loses"}};
  TempHome::write(user, "user.example from-user\nforge.example:3000/git from-user-path\n");
  TempHome::write(system, "system.example from-system\nuser.example system-loses\nboth.example from-system\n");

  struct Case {
    const char* url;
    std::optional<std::string> id;
  } cases[] = {
      {"https://user.example/", "from-user"},
      {"https://system.example/", "from-system"},
      {"https://table.example/", "from-table"},
      {"https://both.example/", "from-system"},
      {"https://forge.example:3000/git/", "from-user-path"},
      // The key drops a second trailing "/" too.
      {"https://forge.example:3000/git//", "from-user-path"},
      {"https://USER.example/", "from-user"},  // the parser lower-cases the host
      {"https://unknown.example/", std::nullopt},
  };
  for (const auto& c : cases) {
    auto id = get_client_info_for(url(c.url), files, table);
    ASSERT_TRUE(id) << c.url;
    EXPECT_EQ(*id, c.id) << c.url;
  }
}

TEST(ClientIdLookup, EntriesMatchExactly) {
  TempHome home;
  auto file = home.root() / "ids";
  TempHome::write(file, "Forge.example a\nhttps://forge.example b\nforge.example/ c\n");
  auto id = get_client_info_for(url("https://forge.example/"), {file}, {});
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, std::nullopt);
}

TEST(ClientIdLookup, BadUserFileFailsEvenWhenTheForgeIsKnownElsewhere) {
  TempHome home;
  auto user = home.root() / "user_ids";
  auto system = home.root() / "system_ids";
  TempHome::write(user, "forge.example early-id\n# note\nbroken.example\n");
  TempHome::write(system, "forge.example system-id\n");
  auto id = get_client_info_for(url("https://forge.example/"), {user, system}, {{"forge.example", "t"}});
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "missing client id on line 3");
}

TEST(ClientIdLookup, FileThatIsNotRegularIsSkippedWithoutWaiting) {
  TempHome home;
  auto fifo = home.root() / "fifo_ids";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto system = home.root() / "system_ids";
  TempHome::write(system, "forge.example system-id\n");
  auto id = get_client_info_for(url("https://forge.example/"), {fifo, "/dev/zero", system}, {});
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "system-id");
}

TEST(ClientIdLookup, DefaultFilesComeFromTheConfigDirectory) {
  TempHome home;
  TempHome::write(home.config_dir() / "client_ids", "home.example id-home\n");
  auto id = get_client_info_for(url("https://home.example/"));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "id-home");

  TempHome::write(home.root() / "cfg/pallomere/client_ids", "home.example id-xdg\n");
  ::setenv("XDG_CONFIG_HOME", (home.root() / "cfg").c_str(), 1);
  id = get_client_info_for(url("https://home.example/"));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "id-xdg");

  auto files = pallo_client::client_info::client_id_files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1], "/etc/pallo/client_ids");
}

TEST(ClientIdLookup, BuiltInTableHoldsOnlyUuids) {
  // The table is data in the tree; whatever it holds must be well formed.
  for (const auto& [key, id] : pallo_client::client_info::builtin_client_ids()) {
    EXPECT_FALSE(key.ends_with('/')) << key;
    ASSERT_EQ(id.size(), 36u) << key;
    for (std::size_t i = 0; i < id.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      EXPECT_TRUE(dash ? id[i] == '-' : std::isxdigit(static_cast<unsigned char>(id[i])) && !std::isupper(id[i]))
          << key;
    }
  }
}

}  // namespace
