#include "rivozud-api/handle_pool.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace rivozud::handle_pool {
namespace {

struct Idle {
  CURL* h;
  CURLM* m;
  Clock::time_point since;
  std::optional<LastUse> last;
};

// Read by every write without a lock: a test's setter races nothing that matters.
std::atomic<std::int64_t> write_idle_limit_ms{kWriteIdleLimit.count()};

struct Pool {
  const support::curl::Api* curl = nullptr;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex mu;
  std::deque<Idle> idle;  // most recently returned last
  std::condition_variable trim;  // the idle list grew past the floor, or the period changed
  std::chrono::milliseconds period = kIdlePeriod;
};

void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Pool*>(user)->locks[data].lock();
}
void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Pool*>(user)->locks[data].unlock(); }

// Closes handles idle for the period, oldest first, down to the floor. Runs for the life
// of the process; it sleeps while there is nothing beyond the floor.
void trim(Pool& pl) {
  std::unique_lock guard(pl.mu);
  for (;;) {
    if (pl.idle.size() <= kIdleFloor) {
      pl.trim.wait(guard);
      continue;
    }
    auto now = Clock::now();
    std::vector<Idle> closing;
    while (pl.idle.size() > kIdleFloor && pl.idle.front().since + pl.period <= now) {
      closing.push_back(pl.idle.front());
      pl.idle.pop_front();
    }
    if (closing.empty()) {
      pl.trim.wait_until(guard, pl.idle.front().since + pl.period);
      continue;
    }
    guard.unlock();
    for (const auto& i : closing) {
      pl.curl->multi_cleanup(i.m);  // closes its connection
      pl.curl->easy_cleanup(i.h);
    }
    guard.lock();
  }
}

// The process-wide pool, made on the first request. It is never destroyed: worker
// threads may still run requests while the process exits, and the kernel closes the
// sockets anyway.
std::expected<Pool*, std::string> pool() {
  static const std::expected<Pool*, std::string> made = []() -> std::expected<Pool*, std::string> {
    const auto& loaded = support::curl::api();
    if (!loaded) return std::unexpected(loaded.error());
    auto* p = new Pool;
    p->curl = *loaded;
    const auto& curl = *p->curl;
    // Without a share, handles still reuse their own connections; only the DNS and TLS
    // session caches stay per handle.
    if (CURLSH* share = curl.share_init()) {
      bool ok = curl.share_setopt(share, CURLSHOPT_LOCKFUNC, lock) == CURLSHE_OK &&
                curl.share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock) == CURLSHE_OK &&
                curl.share_setopt(share, CURLSHOPT_USERDATA, p) == CURLSHE_OK &&
                curl.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
                curl.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
      if (ok) p->share = share;  // a half-set share is left unused
    }
    // Without the trimming thread (none could be started) idle handles are only kept.
    try {
      std::thread([p] { trim(*p); }).detach();
    } catch (const std::system_error&) {
    }
    return p;
  }();
  return made;
}

// A multi handle that keeps one connection at a time: a redirect to another host closes
// the kept one first, so a call never holds two.
CURLM* new_multi(Pool& pl) {
  CURLM* m = pl.curl->multi_init();
  if (m) pl.curl->multi_setopt(m, CURLMOPT_MAX_TOTAL_CONNECTIONS, 1L);
  return m;
}

}  // namespace

std::expected<Handle, std::string> borrow() {
  auto p = pool();
  if (!p) return std::unexpected(p.error());
  Pool& pl = **p;
  {
    std::lock_guard guard(pl.mu);
    if (!pl.idle.empty()) {
      Idle i = std::move(pl.idle.back());
      pl.idle.pop_back();
      return Handle(i.h, i.m, std::move(i.last));
    }
  }
  CURL* h = pl.curl->easy_init();
  CURLM* m = h ? new_multi(pl) : nullptr;
  if (!m) {
    if (h) pl.curl->easy_cleanup(h);
    return std::unexpected(std::string("failed to set up the HTTP client"));
  }
  if (pl.share) pl.curl->easy_setopt(h, CURLOPT_SHARE, pl.share);
  return Handle(h, m, std::nullopt);
}

void set_write_idle_limit(std::chrono::milliseconds limit) { write_idle_limit_ms = limit.count(); }

bool Handle::warm_for_write(std::string_view origin) const {
  if (!last_) return true;
  if (last_->origin != origin) return false;  // the connection there is older than the last transfer
  auto limit = std::chrono::milliseconds(write_idle_limit_ms.load());
  if (last_->keep_alive) limit = std::min(limit, std::chrono::milliseconds(*last_->keep_alive) / 2);
  return Clock::now() - last_->ended < limit;
}

bool Handle::drop_connections() {
  Pool& pl = **pool();
  // libcurl closes no chosen connection on request; a new multi handle starts with an
  // empty cache, and the old one closes what it kept. DNS answers and TLS sessions live
  // in the share and survive.
  CURLM* fresh = new_multi(pl);
  if (!fresh) return false;
  pl.curl->multi_cleanup(m_);
  m_ = fresh;
  last_.reset();
  return true;
}

void Handle::note_transfer(std::string origin, std::optional<std::chrono::seconds> keep_alive) {
  last_ = LastUse{Clock::now(), std::move(origin), keep_alive};
}

void set_idle_period(std::chrono::milliseconds period) {
  auto p = pool();
  if (!p) return;
  std::lock_guard guard((*p)->mu);
  (*p)->period = period;
  (*p)->trim.notify_all();
}

Handle::~Handle() {
  if (!h_) return;
  Pool& pl = **pool();  // a handle exists only once the pool does
  // Back to defaults; the connection cache (in the multi handle) and the share survive.
  pl.curl->easy_reset(h_);
  {
    std::lock_guard guard(pl.mu);
    if (pl.idle.size() < kMaxIdle) {
      pl.idle.push_back({h_, m_, Clock::now(), std::move(last_)});
      // Past the floor the trimming thread has a handle to watch.
      if (pl.idle.size() == kIdleFloor + 1) pl.trim.notify_all();
      return;
    }
  }
  pl.curl->multi_cleanup(m_);  // closes the kept connections
  pl.curl->easy_cleanup(h_);
}

}  // namespace rivozud::handle_pool
