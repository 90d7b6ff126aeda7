// fake-forge: the scripted forge as a process, for the end-to-end tests.
//
//   fake-forge <script.json>
//
// Listens on 127.0.0.1 at a random port, prints "PORT <n>" as its first line on
// standard output, and serves until it is killed. GET /__requests answers the log of
// every request so far (itself excluded) as a JSON array of
//   {"method": "GET", "target": "/api/v1/...?...", "headers": [[name, value], ...], "body": "..."}
// GET /__connections answers {"connections": n}: the TCP connections that carried a
// request other than these two.
//
// Script format (one JSON object):
//   {
//     "routes": [
//       {
//         "method": "GET",
//         "path": "/api/v1/repos/o/r/issues",    // any query; or, with a '?', the exact raw target
//         "answers": [                            // given in turn; the last one repeats
//           {"status": 200,                       // default 200
//            "headers": {"x-total-count": "3"},   // optional
//            "json": [{"id": 1}]},                // a JSON body (Content-Type application/json),
//           {"status": 404, "body": "raw text"},  // or a raw text body (none: empty)
//           {"json": {}, "delay_ms": 60000},      // sent after a delay (a slow forge)
//           {"body": "xxxx", "chunks": 5}         // chunked: the body 5 times ("endless": no end)
//         ]
//       }
//     ]
//   }
// A route may give a single "answer" object instead of "answers".
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

#include "fake_forge/fake_forge.hpp"

namespace {

fake_forge::Answer read_answer(const nlohmann::json& a) {
  int status = a.value("status", 200);
  fake_forge::Headers headers;
  if (a.contains("headers"))
    for (auto& [k, v] : a["headers"].items()) headers.emplace_back(k, v.is_string() ? v.get<std::string>() : v.dump());
  fake_forge::Answer answer;
  if (a.contains("json")) {
    answer = fake_forge::json(status, a["json"], std::move(headers));
  } else if (a.contains("chunks")) {
    auto times = a["chunks"] == "endless" ? fake_forge::kEndless : a["chunks"].get<std::uint64_t>();
    answer = fake_forge::chunked(status, a.value("body", std::string()), times, std::move(headers));
  } else {
    answer = fake_forge::raw(status, a.value("body", std::string()), std::move(headers));
  }
  answer.delay = std::chrono::milliseconds(a.value("delay_ms", 0));
  return answer;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fake-forge <script.json>\n";
    return 2;
  }
  try {
    std::ifstream in(argv[1]);
    if (!in) {
      std::cerr << "fake-forge: cannot read " << argv[1] << "\n";
      return 1;
    }
    nlohmann::json script = nlohmann::json::parse(in);
    // Signals are taken by sigwait below; the server thread inherits the mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    fake_forge::FakeForge forge;
    for (const auto& route : script.value("routes", nlohmann::json::array())) {
      std::vector<fake_forge::Answer> answers;
      if (route.contains("answers"))
        for (const auto& a : route["answers"]) answers.push_back(read_answer(a));
      if (route.contains("answer")) answers.push_back(read_answer(route["answer"]));
      forge.script(route.value("method", std::string("GET")), route.at("path").get<std::string>(), std::move(answers));
    }
    std::cout << "PORT " << forge.port() << std::endl;
    // Serve until a signal ends the process.
    int sig = 0;
    sigwait(&set, &sig);
    forge.stop();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "fake-forge: " << e.what() << "\n";
    return 1;
  }
}
