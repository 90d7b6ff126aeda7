// A large answer end to end over stdio: kestrune serves list_issues while an
// in-process fake forge answers one page of ~5 MB of issues. Reports the forge body
// and answer sizes, the time from request to the whole answer line (MB/s of answer
// text), and the server's peak RSS above its idle size.
//
//   ninja -C build bench_large kestrune && build/bench_large build/kestrune [issues=2500] [calls=5]
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "fake_forge/fake_forge.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The caller's field name includes the colon, so the cut leaves only padding, number and unit: for
// "VmRSS:     5120 kB" stol skips the blanks, stops at the space and gives 5120. The result is -1
// when the process is gone or has no such line.
long status_kib(pid_t pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return -1;
}

nlohmann::json issue(int i) {
  nlohmann::json user = {{"id", i % 50}, {"login", "user" + std::to_string(i % 50)}, {"full_name", "User \"Q\""},
                         {"email", "u@example.org"}, {"avatar_url", "https://forge.example.org/a/1"}};
  // Each line carries quotes, a tab, a line feed and a two-byte character, so the text needs JSON
  // escaping and is not plain ASCII. For issue 1234 the 24 lines come to 1166 bytes before
  // escaping.
  std::string body;
  for (int k = 0; k < 24; ++k) body += "Line " + std::to_string(k) + " of issue " + std::to_string(i) + ": caf\xC3\xA9, a \"quote\", a tab\t.\n";
  return {{"id", i},
          {"url", "https://forge.example.org/api/v1/repos/o/r/issues/" + std::to_string(i)},
          {"html_url", "https://forge.example.org/o/r/issues/" + std::to_string(i)},
          {"number", i},
          {"user", user},
          {"title", "Issue number " + std::to_string(i)},
          {"body", body},
          {"labels", nlohmann::json::array({{{"id", 1}, {"name", "bug"}, {"color", "ff0000"}}})},
          {"state", "open"},
          {"comments", i % 9},
          {"created_at", "2024-05-01T10:00:00Z"},
          {"updated_at", "2024-05-02T10:00:00Z"}};
}

// A pipe may accept only part of a long string, so the loop resumes at the first unwritten byte.
// Main ignores SIGPIPE, which turns a write to a dead server into a false return here instead of
// ending the bench.
bool write_all(int fd, const std::string& s) {
  for (std::size_t off = 0; off < s.size();) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one line (without its line feed) from fd, keeping what follows in `rest`.
bool read_line(int fd, std::string& rest, std::string& line) {
  for (;;) {
    // What an earlier read left over is searched before reading again; a line already buffered
    // would otherwise wait for output that may never come.
    auto nl = rest.find('\n');
    if (nl != std::string::npos) {
      line.assign(rest, 0, nl);
      rest.erase(0, nl + 1);
      return true;
    }
    char buf[1 << 16];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // End of input in the middle of a line also returns false, and the partial text stays in
    // `rest`.
    if (n <= 0) return false;
    rest.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_large <kestrune> [issues] [calls]\n");
    return 2;
  }
  int issues = argc > 2 ? std::atoi(argv[2]) : 2500;
  int calls = argc > 3 ? std::atoi(argv[3]) : 5;

  nlohmann::json list = nlohmann::json::array();
  for (int i = 1; i <= issues; ++i) list.push_back(issue(i));
  fake_forge::FakeForge forge;
  auto page = fake_forge::json(200, list, {{"x-total-count", std::to_string(issues)}});
  std::size_t forge_bytes = page.body.size();
  forge.script("GET", "/api/v1/repos/o/r/issues", {page});
  forge.script("GET", "/api/v1/repos/o/r", {fake_forge::json(200, {{"id", 1}, {"name", "r"}})});

  // Both pipes are named from the server's side: the bench writes to in[1] and reads from out[0].
  int in[2], out[2];
  if (::pipe(in) || ::pipe(out)) return 1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    // The child must not keep in[1], or its own copy would hold its standard input open and it
    // would never see the end of input.
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    ::setenv("RIVOZUD_HOST", forge.base_url().c_str(), 1);
    ::setenv("RIVOZUD_TOKEN", "forge-token", 1);
    ::setenv("KESTRUNE_LOG", "warn", 1);
    ::execl(argv[1], argv[1], "serve", nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::signal(SIGPIPE, SIG_IGN);

  std::string rest, line;
  // Only the first message has an id and gets an answer, so a single line is read back for the
  // two.
  write_all(in[1], R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
                   "\n"
                   R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                   "\n");
  if (!read_line(out[0], rest, line)) return 1;
  usleep(300000);
  long idle_cold = status_kib(pid, "VmRSS:");
  // The first forge request loads libcurl and its TLS libraries once: a small call first,
  // so what the large answer costs is measured apart from that.
  write_all(in[1], R"({"jsonrpc":"2.0","id":1000,"method":"tools/call","params":{"name":"get_repo","arguments":{"owner":"o","repo":"r"}}})"
                   "\n");
  if (!read_line(out[0], rest, line)) return 1;
  usleep(300000);
  long idle = status_kib(pid, "VmRSS:");

  std::vector<double> ms;
  std::size_t answer_bytes = 0;
  for (int c = 0; c < calls; ++c) {
    // Ids run from 2, after the 1 of initialize, so five calls use 2 to 6. Answers are taken in
    // order and not matched by id.
    std::string request = R"({"jsonrpc":"2.0","id":)" + std::to_string(c + 2) +
                          R"(,"method":"tools/call","params":{"name":"list_issues","arguments":{"owner":"o","repo":"r"}}})" "\n";
    auto t0 = Clock::now();
    write_all(in[1], request);
    if (!read_line(out[0], rest, line)) return 1;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // Counts the line feed that read_line dropped.
    answer_bytes = line.size() + 1;
    // A text search after the clock has stopped, so no parse of the large answer is needed. It
    // relies on JSON written without spaces, and a protocol error fails it too.
    if (line.find(R"("isError":false)") == std::string::npos) {
      std::fprintf(stderr, "unexpected answer: %.300s\n", line.c_str());
      return 1;
    }
  }
  // VmHWM is the kernel's own high-water mark, so it catches peaks between samples. It must be
  // read while the server still runs, since its /proc entry goes once it is reaped.
  long peak = status_kib(pid, "VmHWM:");
  std::sort(ms.begin(), ms.end());
  double best = ms.front(), median = ms[ms.size() / 2];
  std::printf("forge body %.2f MB, answer line %.2f MB, %d calls\n", forge_bytes / 1e6, answer_bytes / 1e6, calls);
  // Bytes / 1000 / ms equals MB/s: 5,000,000 bytes in 50 ms is 5000 / 50 = 100.
  std::printf("time per call: best %.1f ms, median %.1f ms = %.0f MB/s of answer text (median)\n", best, median,
              answer_bytes / 1e3 / median);
  std::printf("RSS before any forge request %ld KiB, idle after a small call %ld KiB, peak %ld KiB\n", idle_cold, idle,
              peak);
  // The differences are in KiB: 20480 KiB is 20.0 MiB, or 20,971,520 bytes, which is 4.19 times a
  // 5,000,000-byte answer.
  std::printf("peak above idle: %.1f MiB = %.2f x the answer size (above the cold start: %.2f x)\n",
              (peak - idle) / 1024.0, (peak - idle) * 1024.0 / answer_bytes,
              (peak - idle_cold) * 1024.0 / answer_bytes);
  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return 0;
}
