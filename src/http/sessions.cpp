#include "http/server_internal.hpp"

#include <malloc.h>
#include <sys/random.h>

#include <cerrno>

namespace http {

// The unguessable session name: 32 hex digits from the kernel's CSPRNG. getrandom
// may return fewer bytes than asked or be interrupted by a signal; any other failure
// refuses the session rather than hand out a guessable name.
std::optional<std::string> new_session_id() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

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
