#include "http/server_internal.hpp"

#include <malloc.h>

#include "support/random.hpp"

namespace http {

// The unguessable session name: 32 hex digits from the kernel's generator. When it
// fails the session is refused rather than given a guessable name.
std::optional<std::string> new_session_id() { return support::random_hex(16); }

void Server::Core::end_session(const std::shared_ptr<SessionEntry>& entry) {
  bool none_left;
  {
    std::lock_guard lock(mutex);
    auto it = sessions.find(entry->id);
    if (it != sessions.end() && it->second == entry) sessions.erase(it);
    none_left = sessions.empty();
  }
  std::vector<std::shared_ptr<EventStream>> open;
  {
    std::lock_guard lock(entry->mutex);
    entry->closed = true;
    for (auto& w : entry->streams)
      if (auto s = w.lock()) open.push_back(std::move(s));
    entry->streams.clear();
  }
  for (auto& s : open) s->close();
  // Its calls in flight stop their forge requests: nobody is left to take their answers.
  if (entry->engine) entry->engine->cancel_all();
  // With the last session gone, hand the allocator's free pages back to the system, so
  // the process shrinks back after a burst of sessions instead of keeping its peak.
  if (none_left) ::malloc_trim(0);
}

}  // namespace http
