#include "rivozud-api/handle_pool.hpp"

#include <array>
#include <mutex>
#include <utility>
#include <vector>

namespace rivozud::handle_pool {
namespace {

struct Pool {
  const support::curl::Api* curl = nullptr;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex mu;
  std::vector<std::pair<CURL*, CURLM*>> idle;  // most recently returned last
};

void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Pool*>(user)->locks[data].lock();
}
void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Pool*>(user)->locks[data].unlock(); }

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
    return p;
  }();
  return made;
}

}  // namespace

std::expected<Handle, std::string> borrow() {
  auto p = pool();
  if (!p) return std::unexpected(p.error());
  Pool& pl = **p;
  {
    std::lock_guard guard(pl.mu);
    if (!pl.idle.empty()) {
      auto [h, m] = pl.idle.back();
      pl.idle.pop_back();
      return Handle(h, m);
    }
  }
  CURL* h = pl.curl->easy_init();
  CURLM* m = h ? pl.curl->multi_init() : nullptr;
  if (!m) {
    if (h) pl.curl->easy_cleanup(h);
    return std::unexpected(std::string("failed to set up the HTTP client"));
  }
  if (pl.share) pl.curl->easy_setopt(h, CURLOPT_SHARE, pl.share);
  return Handle(h, m);
}

Handle::~Handle() {
  if (!h_) return;
  Pool& pl = **pool();  // a handle exists only once the pool does
  // Back to defaults; the connection cache (in the multi handle) and the share survive.
  pl.curl->easy_reset(h_);
  {
    std::lock_guard guard(pl.mu);
    if (pl.idle.size() < kMaxIdle) {
      pl.idle.emplace_back(h_, m_);
      return;
    }
  }
  pl.curl->multi_cleanup(m_);  // closes the kept connections
  pl.curl->easy_cleanup(h_);
}

}  // namespace rivozud::handle_pool
