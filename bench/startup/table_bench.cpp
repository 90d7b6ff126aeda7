// Tool-table benchmark: the cost, at process start, of registering a full-size table
// (158 tools over 92 argument records shaped like the real ones, 8 without arguments)
// and of rendering its tools/list answer. Each measurement runs in a freshly executed
// child process (the per-record schemas are built once per process, and a forked
// child would pay copy-on-write faults a real start does not).
//
// usage: bench_table [runs]      (default 50; prints the medians in microseconds)
//
// Registration includes building each record's schema as a JSON value, which the table
// keeps; the last figure is what writing the schemas as text alone costs.
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/rivozud_server.hpp"
#include "server/tool_listing.hpp"
#include "server/tool_table.hpp"

extern char** environ;

namespace {

using namespace server;

constexpr std::string_view kOwner = "Repository owner (user or organization).";
constexpr std::string_view kRepo = "Repository name.";
constexpr std::string_view kIndex = "Issue number within the repository.";

// "Synth07Params" and so on: one distinct record name per instantiation.
template <int N>
struct Name {
  // N = 7 gives the digits '0' and '7', hence Synth07Params. Two digits are enough only up to N =
  // 99, so kRecords must not exceed 100. Five letters, two digits, six letters and the closing
  // zero make 14; the view leaves the zero out.
  static constexpr std::array<char, 14> text = {'S', 'y', 'n', 't', 'h', char('0' + N / 10), char('0' + N % 10),
                                                'P', 'a', 'r', 'a', 'm', 's', 0};
  static constexpr std::string_view view{text.data(), 13};
};

// The default argument picks one of the six specialisations below, so Synth<N> is enough to name a
// record. With 92 records, shapes 0 and 1 occur 16 times each and the others 15 times. The primary
// template has no definition, so a shape outside 0 to 5 does not compile.
template <int N, int Shape = N % 6>
struct Synth;

template <int N>
struct Synth<N, 0> {  // owner and repo
  std::string owner, repo;
  static constexpr auto record() {
    return params::record<Synth>(Name<N>::view, params::field("owner", &Synth::owner, kOwner),
                                 params::field("repo", &Synth::repo, kRepo));
  }
};

template <int N>
struct Synth<N, 1> {  // one item of a repository
  std::string owner, repo;
  std::int64_t index = 0;
  static constexpr auto record() {
    return params::record<Synth>(Name<N>::view, params::field("owner", &Synth::owner, kOwner),
                                 params::field("repo", &Synth::repo, kRepo),
                                 params::field("index", &Synth::index, kIndex));
  }
};

template <int N>
struct Synth<N, 2> {  // a filtered listing
  std::string owner, repo;
  std::optional<std::string> state, labels, milestones, assignee;
  std::optional<std::uint32_t> page, limit;
  static constexpr auto record() {
    return params::record<Synth>(
        Name<N>::view, params::field("owner", &Synth::owner, kOwner), params::field("repo", &Synth::repo, kRepo),
        params::field("state", &Synth::state, "Issue state filter: `open`, `closed`, or `all`. Defaults to `open`."),
        params::field("labels", &Synth::labels, "Comma-separated label names; returns issues having any of them."),
        params::field("milestones", &Synth::milestones,
                      "Comma-separated milestone names or ids; returns issues in any of them."),
        params::field("assignee", &Synth::assignee, "Only issues assigned to this user (login)."),
        params::field("page", &Synth::page, "Page number (1-based). Defaults to 1."),
        params::field("limit", &Synth::limit, "Page size."));
  }
};

template <int N>
struct Synth<N, 3> {  // a creation
  std::string owner, repo, title;
  std::optional<std::string> body;
  std::optional<std::vector<std::string>> assignees, labels;
  std::optional<std::int64_t> milestone;
  std::optional<bool> draft;
  static constexpr auto record() {
    return params::record<Synth>(
        Name<N>::view, params::field("owner", &Synth::owner, kOwner), params::field("repo", &Synth::repo, kRepo),
        params::field("title", &Synth::title, "Issue title."),
        params::field("body", &Synth::body, "Issue body (markdown)."),
        params::field("assignees", &Synth::assignees, "Assignee logins."),
        params::field("labels", &Synth::labels, "Label names to apply (resolved to ids; unknown names are dropped)."),
        params::field("milestone", &Synth::milestone, "Milestone id."),
        params::field("draft", &Synth::draft, "Whether this is a draft."));
  }
};

template <int N>
struct Synth<N, 4> {  // a user's or organisation's listing
  std::string username;
  std::optional<std::uint32_t> page;
  static constexpr auto record() {
    return params::record<Synth>(Name<N>::view, params::field("username", &Synth::username, "Username."),
                                 params::field("page", &Synth::page, "Page number (1-based). Defaults to 1."));
  }
};

template <int N>
struct Synth<N, 5> {  // an edit with lists and a map
  std::string owner, repo;
  std::int64_t index = 0;
  bool confirm = false;
  // Plain vectors, unlike the optional lists of shape 3, and described with field_default instead
  // of field.
  std::vector<std::string> add, rm;
  std::optional<params::TextMap> headers;
  static constexpr auto record() {
    return params::record<Synth>(
        Name<N>::view, params::field("owner", &Synth::owner, kOwner), params::field("repo", &Synth::repo, kRepo),
        params::field("index", &Synth::index, kIndex), params::field("confirm", &Synth::confirm, "Confirm."),
        params::field_default("add", &Synth::add, "Label names to add."),
        params::field_default("rm", &Synth::rm, "Label names to remove."),
        params::field("headers", &Synth::headers, "Extra headers."));
  }
};

// The benchmark registers this handler but does not call it. Its parameter type R is the only part
// of the arguments to add() that tells which record a tool takes.
template <class R>
ToolResult body(const RivozudServer&, R) {
  return std::string();
}
ToolResult bare(const RivozudServer&) { return std::string(); }

constexpr int kRecords = 92;
// Made up of 92 tools with a record each, 58 that use records 0 to 57 again, and 8 without
// arguments.
constexpr int kTools = 158;
constexpr int kBare = 8;

std::string tool_name(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "synthetic_tool_%03d", i);
  return buf;
}

std::string tool_description(int i) {
  std::string d = "List or change the synthetic things of a repository, number " + std::to_string(i) +
                  ". Pages are 1-based; `limit` caps the page size.";
  if (i % 3 == 0) d += " Write access needs --allow-edit.";
  return d;
}

// The fold goes through N = 0 to 91 in order and adds tool number tool + N while that is below
// 150. With tool = 92 the last one added is number 149, at N = 57, and N = 58 to 91 do nothing.
// The void() arm gives both sides of the conditional the same type.
template <int... N>
void add_records(ToolTable& t, int tool, std::integer_sequence<int, N...>) {
  ((tool + N < kTools - kBare
        ? t.add(tool_name(tool + N), Tier::read, tool_description(tool + N), &body<Synth<N>>)
        : void()),
   ...);
}

ToolTable build_table() {
  ToolTable t;
  add_records(t, 0, std::make_integer_sequence<int, kRecords>{});    // one tool per record
  add_records(t, kRecords, std::make_integer_sequence<int, kRecords>{});  // records shared by two tools
  for (int i = kTools - kBare; i < kTools; ++i) t.add(tool_name(i), Tier::read, tool_description(i), &bare);
  // Comes after the last add, and its cost is part of the registration figure, since measure_once
  // reads the clock only once build_table has returned.
  t.finish();
  return t;
}

// The monotonic clock does not jump when the system time is set; only the difference between two
// calls has a meaning.
double now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// The tools/list text as the table's nlohmann trees render it: the reference.
std::string listing_by_tree(const ToolTable& t) {
  // Sorted object keys put each tool's members in the order description, inputSchema, name.
  // render_tools_list has to write the same order for the comparison in measure_once to hold.
  nlohmann::json tools = nlohmann::json::array();
  for (const auto& e : t.entries())
    tools.push_back({{"name", e.name}, {"description", e.description}, {"inputSchema", e.record ? server::params::schema_value(*e.record) : server::params::empty_schema()}});
  return nlohmann::json{{"tools", std::move(tools)}}.dump();
}

// A child writes this struct to the pipe as raw bytes and the parent reads it back, so it must
// stay trivially copyable: no strings, vectors or pointers.
struct Sample {
  double registration, listing, listing_by_tree, texts;
  std::size_t entries, bytes;
  bool same;
};

// The text of every record's schema, written directly (what a table holding schema
// texts instead of values would pay).
template <int... N>
std::size_t all_schema_texts(std::integer_sequence<int, N...>) {
  // Each of the 92 records counts once here, although 58 of them serve two tools in the table.
  std::size_t n = 0;
  ((n += params::schema_text<Synth<N>>().size()), ...);
  return n;
}

// Meant to run once per process, since a second call would find the schemas already built. The two
// texts are compared after t3, outside the timings.
Sample measure_once() {
  double t0 = now_us();
  ToolTable t = build_table();
  double t1 = now_us();
  std::string text = render_tools_list(t);
  double t2 = now_us();
  std::string reference = listing_by_tree(t);
  double t3 = now_us();
  return {t1 - t0, t2 - t1, t3 - t2, 0, t.entries().size(), text.size(), text == reference};
}

Sample measure_texts() {
  double t0 = now_us();
  std::size_t n = all_schema_texts(std::make_integer_sequence<int, kRecords>{});
  return {0, 0, 0, now_us() - t0, 0, n, true};
}

// Sorts its own copy. An even count gives the upper of the two middle values: 50 samples pick
// index 25, the 26th smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string_view(argv[1]) == "--child") {  // one measurement, written to fd 3
    Sample s = std::string_view(argv[2]) == "texts" ? measure_texts() : measure_once();
    // The parent does not look at the exit status; it notices a child that failed by the short
    // read on the pipe.
    return write(3, &s, sizeof s) == sizeof s ? 0 : 1;
  }
  int runs = argc > 1 ? std::atoi(argv[1]) : 50;
  std::vector<double> reg, list, tree, texts;
  Sample last{};
  // Even rounds measure the table and odd ones the schema texts, so 50 runs start 100 processes,
  // and a slow change in the machine's load touches both kinds alike.
  for (int r = 0; r < 2 * runs; ++r) {
    int fds[2];
    if (pipe(fds) != 0) return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Applied in the child only: its descriptor 3 becomes the pipe's write end, whatever number
    // pipe() gave that end here.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    char child_flag[] = "--child";
    char mode_table[] = "table", mode_texts[] = "texts";
    char* child_argv[] = {argv[0], child_flag, r % 2 ? mode_texts : mode_table, nullptr};
    pid_t pid = 0;
    // This link names the running executable, so the child is found even when argv[0] is not a
    // usable path.
    int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, child_argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return 1;
    // If the parent kept its own write end open, the read below would wait forever for a child
    // that died without writing.
    close(fds[1]);
    Sample s{};
    if (read(fds[0], &s, sizeof s) != sizeof s) return 1;
    close(fds[0]);
    // Reaps the child, and keeps the next one from starting while this one still runs, so
    // measurements do not overlap.
    waitpid(pid, nullptr, 0);
    if (r % 2) {
      texts.push_back(s.texts);
      continue;
    }
    reg.push_back(s.registration);
    list.push_back(s.listing);
    tree.push_back(s.listing_by_tree);
    // Only table rounds get here, so the counts and the comparison printed below come from the
    // last of them.
    last = s;
  }
  std::printf("tools: %zu, tools/list answer: %zu bytes, same text as the tree rendering: %s\n", last.entries,
              last.bytes, last.same ? "yes" : "NO");
  std::printf("median over %d fresh processes:\n", runs);
  std::printf("  registration (table.add for every tool): %8.1f us\n", median(reg));
  std::printf("  tools/list text (render_tools_list):     %8.1f us\n", median(list));
  std::printf("  tools/list text via nlohmann trees:       %8.1f us\n", median(tree));
  std::printf("  schema texts of the %d records alone:     %8.1f us\n", kRecords, median(texts));
  return last.same ? 0 : 1;
}
