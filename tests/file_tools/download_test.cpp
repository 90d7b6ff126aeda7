// A download from start to end: where the file lands without `dest_path`, and the
// name the answer gives it.
#include "file_tools/download_fixture.hpp"

namespace {

using namespace file_tools;

TEST(WriteDownload, DefaultNameLandsInTheTemporaryDirectory) {
  ScratchDir dir;
  struct Case {
    std::string default_name, file;
  } cases[] = {{"v1.0.0.zip", "v1.0.0.zip"}, {"a/b.txt", "b.txt"}, {"../../x.bin", "x.bin"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.default_name);
    auto r = server::write_download(std::nullopt, c.default_name, pieces({"he", "llo"}));
    ASSERT_TRUE(r.has_value()) << error_text(r);
    // Keys in this order, pretty with two spaces.
    std::string path = (dir / c.file).string();
    EXPECT_EQ(*r, "{\n  \"bytes\": 5,\n  \"filename\": \"" + c.file + "\",\n  \"path\": \"" + path + "\"\n}");
    EXPECT_EQ(read_file(dir / c.file), "hello");
  }
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"b.txt", "v1.0.0.zip", "x.bin"}));
}

TEST(LastComponent, SkipsEmptyAndDotComponents) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> last;
  } cases[] = {{"v1.0.0.zip", "v1.0.0.zip"}, {"refs/v1.zip", "v1.zip"}, {"x.zip/", "x.zip"},
               {"x.zip/.", "x.zip"},         {"a/..", std::nullopt},   {"", std::nullopt},
               {"/", std::nullopt},          {".", std::nullopt},      {"/data/out/app.tar.gz", "app.tar.gz"}};
  for (const auto& c : cases) EXPECT_EQ(server::last_component(c.text), c.last) << c.text;
}

}  // namespace
