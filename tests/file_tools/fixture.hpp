// What the file tool tests share: the tool harness, a fresh directory per test that
// also serves as TMPDIR, and readers of files and multipart bodies.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/tool_harness.hpp"

namespace file_tools {

using namespace tool_test;
namespace fs = std::filesystem;

// A fresh directory, made TMPDIR for the test's length; removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "kestrune-files-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    const char* old = std::getenv("TMPDIR");
    if (old) old_tmpdir_ = old;
    ::setenv("TMPDIR", path_.c_str(), 1);
  }
  ~ScratchDir() {
    if (old_tmpdir_) ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
  std::optional<std::string> old_tmpdir_;
};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// Names of the entries of a directory, sorted.
inline std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The multipart body the forge client sends for an attachment upload, with the
// boundary taken from the request's Content-Type.
inline std::string expected_upload(const fake_forge::Recorded& r, std::string_view bytes) {
  auto type = r.header("Content-Type").value_or("");
  const std::string prefix = "multipart/form-data; boundary=";
  EXPECT_TRUE(type.starts_with(prefix)) << type;
  std::string boundary = type.substr(std::min(prefix.size(), type.size()));
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"attachment\"; filename=\"file\"\r\n\r\n" +
         std::string(bytes) + "\r\n--" + boundary + "--\r\n";
}

}  // namespace file_tools
