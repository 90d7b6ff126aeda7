// Cost of a call's read of keys.json (KeyInfo::load) in a temporary HOME: with no link on
// its path, with keys.json a link to a dotfile elsewhere (a dotfile manager's), and with
// the data folder a link; next to the floor, a plain open, read and close of the same
// file. Reports the median of `rounds` rounds of `loads` loads each, in microseconds.
//
//   bench_keys [loads=2000] [rounds=7]
//
// The system calls a read costs are counted from outside, under strace, against a
// server given its token in the environment (see the issue notes).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pallo-client/src/keys.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

template <class F>
double median_us(int loads, int rounds, F&& one) {
  std::vector<double> per;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    for (int i = 0; i < loads; ++i) one();
    per.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / loads);
  }
  std::sort(per.begin(), per.end());
  return per[per.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int loads = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  char tmpl[] = "/tmp/bench-keys-XXXXXX";
  const fs::path home = ::mkdtemp(tmpl);
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  const fs::path share = home / ".local/share", data = share / "pallomere", keys = data / "keys.json";
  const std::string text =
      R"({"hosts":{"forge.example.org":{"type":"OAuth","name":"n","token":"t","refresh_token":"r",)"
      R"("expires_at":[2999,1,0,0,0,0,0,0,0]}},"aliases":{},"default_ssh":[]})";

  auto lay_out = [&](const char* layout) {
    fs::remove_all(share);
    fs::remove_all(home / "dotfiles");
    fs::create_directories(home / "dotfiles/pallomere");
    fs::create_directories(share);
    const std::string how = layout;
    if (how == "data folder a link") {
      fs::create_symlink(home / "dotfiles/pallomere", data);
      std::ofstream(keys) << text;
    } else {
      fs::create_directories(data);
      if (how == "keys.json a link") {
        std::ofstream(home / "dotfiles/pallomere/keys.json") << text;
        fs::create_symlink(home / "dotfiles/pallomere/keys.json", keys);
      } else {
        std::ofstream(keys) << text;
      }
    }
  };

  lay_out("no link");
  const double floor = median_us(loads, rounds, [&] {
    char buf[4096];
    int fd = ::open(keys.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::read(fd, buf, sizeof buf) <= 0) std::exit(1);
    ::close(fd);
  });
  std::printf("%-22s %8.2f us\n", "open, read, close", floor);
  for (const char* layout : {"no link", "keys.json a link", "data folder a link"}) {
    lay_out(layout);
    const double us = median_us(loads, rounds, [] {
      auto store = pallo_client::keys::KeyInfo::load();
      if (!store || store->hosts.size() != 1) std::exit(1);
    });
    std::printf("%-22s %8.2f us per load\n", layout, us);
  }
  fs::remove_all(home);
  return 0;
}
