// What is thrown while a transfer runs (in the code that takes a download's pieces, or
// out of memory in the client's own handling) never unwinds through libcurl: the
// transfer stops and the request fails with the exception's text.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "fake_forge/fake_forge.hpp"
#include "rivozud-api/client.hpp"

namespace {

TEST(ForgeCallbacks, AnExceptionInADownloadFailsTheRequest) {
  fake_forge::FakeForge forge;
  forge.script("GET", "/api/v1/repos/o/r/archive/a.zip", {fake_forge::raw(200, std::string(256 * 1024, 'z'))});
  forge.script("GET", "/files/x", {fake_forge::raw(200, "bytes")});
  forge.script("GET", "/api/v1/repos/o/r", {fake_forge::json(200, {{"id", 7}})});
  auto base = support::Url::parse(forge.base_url());
  ASSERT_TRUE(base.has_value());
  auto api = rivozud::Client::create(*base, std::string("t"));
  ASSERT_TRUE(api.has_value());

  struct Case {
    std::string name;
    std::function<rivozud::Result<void>()> run;
    std::string text;
  } cases[] = {
      {"the writer runs out of memory",
       [&] {
         int pieces = 0;
         return api->get("/repos/{owner}/{repo}/archive/{archive}", {"o", "r", "a.zip"})
             .download([&](std::string_view) -> bool {
               if (++pieces == 2) throw std::bad_alloc();
               return true;
             });
       },
       "std::bad_alloc"},
      {"the writer throws", [&] {
         return api->get("/repos/{owner}/{repo}/archive/{archive}", {"o", "r", "a.zip"})
             .download([](std::string_view) -> bool { throw std::runtime_error("disk on fire"); });
       },
       "disk on fire"},
      {"the status check throws", [&] {
         rivozud::BodySink sink{[](int) -> bool { throw std::runtime_error("no status wanted"); },
                                [](std::string_view) { return true; }};
         auto url = support::Url::parse(forge.base_url() + "files/x");
         auto r = api->stream_raw(*url, sink);
         if (!r) return rivozud::Result<void>(std::unexpected(r.error()));
         return rivozud::Result<void>();
       },
       "no status wanted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, rivozud::ErrorKind::Transport);
    EXPECT_EQ(r.error().display(), c.text);
    // The client goes on working.
    auto next = api->get("/repos/{owner}/{repo}", {"o", "r"}).raw_json();
    ASSERT_TRUE(next.has_value()) << next.error().display();
    EXPECT_EQ((*next)["id"], 7);
  }
}

}  // namespace
