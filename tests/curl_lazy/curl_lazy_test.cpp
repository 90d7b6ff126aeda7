// libcurl opened on first use: the loader's answers, and the built binary starting
// and serving without libcurl until a request needs it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "support/curl_lazy.hpp"
#include "tests/common/run_process.hpp"

namespace {

namespace fs = std::filesystem;
using support::curl::Api;

TEST(CurlLoader, LoadsEveryFunctionFromTheRuntimeLibrary) {
  auto api = support::curl::load(support::curl::kLibrary);
  ASSERT_TRUE(api.has_value()) << api.error();
  for (void* fn : {reinterpret_cast<void*>(api->global_init), reinterpret_cast<void*>(api->easy_init),
                   reinterpret_cast<void*>(api->easy_setopt), reinterpret_cast<void*>(api->easy_perform),
                   reinterpret_cast<void*>(api->easy_getinfo), reinterpret_cast<void*>(api->easy_cleanup),
                   reinterpret_cast<void*>(api->easy_strerror), reinterpret_cast<void*>(api->slist_append),
                   reinterpret_cast<void*>(api->slist_free_all),
                   reinterpret_cast<void*>(api->easy_reset), reinterpret_cast<void*>(api->share_init),
                   reinterpret_cast<void*>(api->share_setopt), reinterpret_cast<void*>(api->multi_init),
                   reinterpret_cast<void*>(api->multi_cleanup), reinterpret_cast<void*>(api->multi_add_handle),
                   reinterpret_cast<void*>(api->multi_remove_handle), reinterpret_cast<void*>(api->multi_perform),
                   reinterpret_cast<void*>(api->multi_poll), reinterpret_cast<void*>(api->multi_wakeup),
                   reinterpret_cast<void*>(api->multi_info_read)})
    EXPECT_NE(fn, nullptr);
  EXPECT_STREQ(api->easy_strerror(CURLE_OK), "No error");
}

TEST(CurlLoader, ProcessWideLibraryIsInitialisedOnceAndUsable) {
  // Concurrent first calls all see the one table.
  std::vector<std::future<const Api*>> calls;
  for (int i = 0; i < 8; ++i)
    calls.push_back(std::async(std::launch::async, [] {
      const auto& api = support::curl::api();
      return api ? *api : nullptr;
    }));
  const Api* first = calls.front().get();
  ASSERT_NE(first, nullptr) << support::curl::api().error();
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].get(), first);

  // Variadic calls through the table: an option set and read back.
  std::unique_ptr<CURL, support::curl::EasyDeleter> h(first->easy_init());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(first->easy_setopt(h.get(), CURLOPT_URL, "http://127.0.0.1:9/x"), CURLE_OK);
  char* effective = nullptr;
  EXPECT_EQ(first->easy_getinfo(h.get(), CURLINFO_EFFECTIVE_URL, &effective), CURLE_OK);
  EXPECT_STREQ(effective, "http://127.0.0.1:9/x");
  std::unique_ptr<curl_slist, support::curl::SlistDeleter> list(first->slist_append(nullptr, "Expect:"));
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->data, "Expect:");
}

TEST(CurlLoader, FailuresAreMessagesNotCrashes) {
  struct Case {
    const char* soname;
    const char* names;  // a part of the loader's message
  } cases[] = {
      {"libkestrune-no-such-library.so.0", "libkestrune-no-such-library.so.0"},
      {"libm.so.6", "curl_global_init"},  // a library, but not libcurl
      {"", ""},
  };
  for (const auto& c : cases) {
    auto api = support::curl::load(c.soname);
    ASSERT_FALSE(api.has_value()) << c.soname;
    EXPECT_TRUE(api.error().starts_with("could not load libcurl: ")) << api.error();
    EXPECT_NE(api.error().find(c.names), std::string::npos) << api.error();
  }
}

// ---- the built binary ---------------------------------------------------------------

// Runs `kestrune serve` with exactly `env`, feeding `input`, until it exits (or 10 s).
test_process::Outcome serve(const std::map<std::string, std::string>& env, const std::string& input) {
  return test_process::run(KESTRUNE_BINARY, {"serve"}, env, input);
}

TEST(CurlLoader, BinaryStartsWithoutLibcurlAndReportsItPerRequest) {
  // A broken libcurl.so.4 first on the search path: the process must still start and
  // list its tools (libcurl is not a link dependency), and each forge request must
  // fail with the loader's message while the session goes on.
  fs::path dir = fs::temp_directory_path() / ("kestrune-curl-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "libcurl.so.4") << "not a library";
  const std::string token = "s3cr3t-token-value";
  std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"whoami","arguments":{}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"get_repo","arguments":{"owner":"o","repo":"r"}}})"
      "\n";
  auto r = serve({{"PATH", "/usr/bin:/bin"},
                  {"HOME", "/nonexistent"},
                  {"NO_COLOR", "1"},
                  {"KESTRUNE_LOG", "warn"},
                  {"LD_LIBRARY_PATH", dir.string()},
                  {"RIVOZUD_HOST", "http://127.0.0.1:9/"},
                  {"RIVOZUD_TOKEN", token}},
                 input);
  fs::remove_all(dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(R"({"jsonrpc":"2.0","id":2,"result":{"tools":[)"), std::string::npos) << r.out;
  for (const char* id : {R"("id":3,)", R"("id":4,)"}) {
    auto at = r.out.find(id);
    ASSERT_NE(at, std::string::npos) << id << "\n" << r.out;
    auto line = r.out.substr(at, r.out.find('\n', at) - at);
    EXPECT_NE(line.find("could not load libcurl: "), std::string::npos) << line;
    EXPECT_NE(line.find("libcurl.so.4"), std::string::npos) << line;
  }
  EXPECT_EQ(r.out.find(token), std::string::npos);
  EXPECT_EQ(r.err.find(token), std::string::npos);
}

}  // namespace
