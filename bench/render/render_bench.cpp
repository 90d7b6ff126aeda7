// Rendering a forge listing through the record layer: 5,000 made-up Repository
// records as the forge would send them (JSON text), read and decoded as `Repository`
// (rivozud::read_list, straight from the text) and written again as a tool's pretty
// text (server::json). Reports MB/s of forge JSON. For comparison it also times the
// document path: nlohmann::json::parse, then rivozud::decode_list, then server::json.
//
//   ninja -C <build> bench_render && <build>/bench_render [iterations]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "rivozud-api/client.hpp"
#include "rivozud-api/records.hpp"
#include "server/error.hpp"

namespace {

// The values depend on i alone. repository() passes i % 100, so the 5,000 records share 100
// distinct owners, each written out in full in the records that carry it.
nlohmann::json user(int i) {
  return {{"id", 1000 + i},
          {"login", "user" + std::to_string(i)},
          {"login_name", ""},
          {"full_name", "User Number " + std::to_string(i)},
          {"email", "user" + std::to_string(i) + "@example.org"},
          {"avatar_url", "https://forge.example.org/avatars/" + std::to_string(i)},
          {"html_url", "https://forge.example.org/user" + std::to_string(i)},
          {"language", "en-US"},
          {"is_admin", false},
          {"last_login", "2024-05-01T10:00:00Z"},
          {"created", "2020-01-01T00:00:00Z"},
          {"restricted", false},
          {"active", true},
          {"prohibit_login", false},
          {"location", "Somewhere"},
          {"website", ""},
          {"description", "A user of the forge"},
          {"visibility", "public"},
          {"followers_count", i % 50},
          {"following_count", i % 7},
          {"starred_repos_count", i % 11},
          {"username", "user" + std::to_string(i)}};
}

// Builds one entry from its index, with no clock or random source, so the benchmark works on the
// same text in each run and its figures can be compared between runs.
nlohmann::json repository(int i) {
  std::string name = "project-" + std::to_string(i);
  // The same i % 100 picks the owner object below, which keeps full_name in agreement with the
  // owner's login: i = 4321 gives owner user21 and full_name user21/project-4321. Change both
  // together.
  std::string full = "user" + std::to_string(i % 100) + "/" + name;
  // nlohmann turns a braced list into an object when each element is a pair that starts with a
  // string, and into an array otherwise. So permissions becomes an object, while topics, a list of
  // plain strings, becomes an array.
  return {{"id", i},
          {"owner", user(i % 100)},
          {"name", name},
          {"full_name", full},
          {"description", "Repository number " + std::to_string(i) + " with a \"quoted\" word and caf\xC3\xA9"},
          {"empty", false},
          {"private", i % 3 == 0},
          {"fork", false},
          {"template", false},
          {"parent", nullptr},
          {"mirror", false},
          {"size", 1024 * i},
          {"language", "C++"},
          {"languages_url", "https://forge.example.org/api/v1/repos/" + full + "/languages"},
          {"html_url", "https://forge.example.org/" + full},
          {"url", "https://forge.example.org/api/v1/repos/" + full},
          {"link", ""},
          {"ssh_url", "git@forge.example.org:" + full + ".git"},
          {"clone_url", "https://forge.example.org/" + full + ".git"},
          {"original_url", ""},
          {"website", ""},
          {"stars_count", i % 97},
          {"forks_count", i % 13},
          {"watchers_count", i % 17},
          {"open_issues_count", i % 23},
          {"open_pr_counter", i % 5},
          {"release_counter", i % 4},
          {"default_branch", "main"},
          {"archived", false},
          {"created_at", "2021-03-04T05:06:07Z"},
          {"updated_at", "2024-05-01T10:00:00+02:00"},
          {"archived_at", "1970-01-01T00:00:00Z"},
          {"permissions", {{"admin", false}, {"push", true}, {"pull", true}}},
          {"has_issues", true},
          {"internal_tracker", {{"enable_time_tracker", true}, {"allow_only_contributors_to_track_time", true}, {"enable_issue_dependencies", true}}},
          {"has_wiki", true},
          {"has_pull_requests", true},
          {"has_projects", false},
          {"has_releases", true},
          {"has_packages", false},
          {"has_actions", true},
          {"ignore_whitespace_conflicts", false},
          {"allow_merge_commits", true},
          {"allow_rebase", true},
          {"allow_rebase_explicit", true},
          {"allow_squash_merge", true},
          {"allow_fast_forward_only_merge", false},
          {"allow_rebase_update", true},
          {"default_delete_branch_after_merge", false},
          {"default_merge_style", "merge"},
          {"default_allow_maintainer_edit", false},
          {"avatar_url", ""},
          {"internal", false},
          {"mirror_interval", ""},
          {"object_format_name", "sha1"},
          {"mirror_updated", "0001-01-01T00:00:00Z"},
          {"repo_transfer", nullptr},
          {"topics", {"cpp", "forge", "topic" + std::to_string(i % 9)}},
          {"unknown_new_field", {{"x", 1}}}};
}

}  // namespace

int main(int argc, char** argv) {
  // The rendered size is divided by this count and the rates by the summed times, so the figures
  // need at least one pass.
  int iterations = argc > 1 ? std::atoi(argv[1]) : 20;
  nlohmann::json listing = nlohmann::json::array();
  for (int i = 0; i < 5000; ++i) listing.push_back(repository(i));
  // Dumped once before a timer starts, so making the input is in none of the figures.
  // nlohmann::json sorts object keys by default, so the readers meet the fields in alphabetical
  // order, not in the order repository() lists them.
  const std::string forge_json = listing.dump();

  using clock = std::chrono::steady_clock;
  // Covers all passes together, because the timers below are summed over all passes too. At 12 MB
  // per pass, 20 passes would make 240, and 2 s in total would then give 120 MB/s.
  const double mb = static_cast<double>(forge_json.size()) * iterations / 1e6;
  std::printf("records: 5000 Repository, forge JSON %.2f MB per pass, %d passes\n", forge_json.size() / 1e6,
              iterations);

  // The text path: read + decode in one pass, then the pretty writer.
  {
    std::size_t out_bytes = 0;
    double t_read = 0, t_render = 0;
    for (int it = 0; it < iterations; ++it) {
      auto t0 = clock::now();
      auto records = rivozud::read_list("Repository", forge_json);
      // Taken before the result is tested, so only read_list falls between t0 and t1.
      auto t1 = clock::now();
      if (!records) {
        std::fprintf(stderr, "read failed: %s\n", records.error().display().c_str());
        return 1;
      }
      auto text = server::json(*records);
      auto t2 = clock::now();
      if (!text) {
        std::fprintf(stderr, "render failed: %s\n", text.error().message.c_str());
        return 1;
      }
      // records and text are freed at the end of the loop body, after t2, so releasing them is in
      // neither figure.
      out_bytes += text->size();
      t_read += std::chrono::duration<double>(t1 - t0).count();
      t_render += std::chrono::duration<double>(t2 - t1).count();
    }
    // The times are added before dividing, so the combined rate lies below both partial ones: 240
    // MB with 1 s of reading and 1 s of rendering is 240 MB/s for each step but 120 MB/s together.
    std::printf("text path (read_list + server::json): %.1f MB/s of forge JSON, rendered %.2f MB per pass\n",
                mb / (t_read + t_render), out_bytes / 1e6 / iterations);
    std::printf("  read+decode %.1f MB/s, render %.1f MB/s\n", mb / t_read, mb / t_render);
  }

  // The document path.
  {
    // Input and writer are those of the text path, so a difference between the two totals comes
    // mainly from parse plus decode_list against read_list.
    double t_parse = 0, t_decode = 0, t_render = 0;
    for (int it = 0; it < iterations; ++it) {
      auto t0 = clock::now();
      // The tree lives until the end of the loop body, past t3, so building it is timed but
      // freeing it is not.
      auto parsed = nlohmann::json::parse(forge_json);
      auto t1 = clock::now();
      auto records = rivozud::decode_list("Repository", parsed);
      auto t2 = clock::now();
      if (!records) {
        std::fprintf(stderr, "decode failed: %s\n", records.error().display().c_str());
        return 1;
      }
      auto text = server::json(*records);
      auto t3 = clock::now();
      if (!text) return 1;
      t_parse += std::chrono::duration<double>(t1 - t0).count();
      t_decode += std::chrono::duration<double>(t2 - t1).count();
      t_render += std::chrono::duration<double>(t3 - t2).count();
    }
    std::printf("document path (parse + decode_list + server::json): %.1f MB/s of forge JSON\n",
                mb / (t_parse + t_decode + t_render));
    std::printf("  parse %.1f MB/s, decode %.1f MB/s, render %.1f MB/s\n", mb / t_parse, mb / t_decode,
                mb / t_render);
  }
  return 0;
}
