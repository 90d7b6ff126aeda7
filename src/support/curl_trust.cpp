#include "support/curl_trust.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/curl_options.hpp"

namespace support::curl {
namespace {

// OpenSSL's X509_V_FLAG_PARTIAL_CHAIN: libcurl sets it on the store it makes, so that an
// intermediate certificate in the bundle is a trust anchor too; the shared store keeps that.
constexpr unsigned long kPartialChain = 0x80000;

// The functions of the system's OpenSSL that the shared store needs. Stores and contexts
// are opaque here: they are never handed to the linked-in libcrypto.
struct Ssl {
  void* (*store_new)();
  void (*store_free)(void*);
  int (*store_load_file)(void*, const char*);
  int (*store_load_path)(void*, const char*);
  int (*store_set_flags)(void*, unsigned long);
  void (*ctx_set1_cert_store)(void*, void*);
};

// A store for one pair of CA locations, made on first use. Entries live as long as the
// process: handles in flight point at them.
struct Entry {
  std::string file, dir;
  std::mutex mu;
  void* store = nullptr;
};

struct Shared {
  Ssl ssl{};
  std::string default_file, default_dir;  // libcurl's built-in CA locations
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, Entry*> entries;
};

template <class Fn>
bool resolve(void* lib, Fn& fn, const char* name) {
  void* sym = dlsym(lib, name);
  if (!sym) return false;
  fn = reinterpret_cast<Fn>(sym);
  return true;
}

// Null when libcurl does not run on OpenSSL 3, or its libraries are not found loaded.
Shared* shared(const Api& curl) {
  static Shared* made = [&curl]() -> Shared* {
    const curl_version_info_data* info = curl.version_info(CURLVERSION_NOW);
    if (!info || !info->ssl_version || std::string_view(info->ssl_version).substr(0, 9) != "OpenSSL/3") return nullptr;
    // RTLD_NOLOAD: only the very libraries libcurl was loaded with.
    void* crypto = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    void* ssl = dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (!crypto || !ssl) return nullptr;
    auto* s = new Shared;
    bool ok = resolve(crypto, s->ssl.store_new, "X509_STORE_new") && resolve(crypto, s->ssl.store_free, "X509_STORE_free") &&
              resolve(crypto, s->ssl.store_load_file, "X509_STORE_load_file") &&
              resolve(crypto, s->ssl.store_load_path, "X509_STORE_load_path") &&
              resolve(crypto, s->ssl.store_set_flags, "X509_STORE_set_flags") &&
              resolve(ssl, s->ssl.ctx_set1_cert_store, "SSL_CTX_set1_cert_store");
    // The built-in locations, as a new handle has them.
    if (CURL* h = ok ? curl.easy_init() : nullptr) {
      char* file = nullptr;
      char* dir = nullptr;
      if (curl.easy_getinfo(h, CURLINFO_CAINFO, &file) == CURLE_OK && file) s->default_file = file;
      if (curl.easy_getinfo(h, CURLINFO_CAPATH, &dir) == CURLE_OK && dir) s->default_dir = dir;
      curl.easy_cleanup(h);
    }
    if (!ok) {
      delete s;
      return nullptr;
    }
    return s;
  }();
  return made;
}

// Called by libcurl with each new connection's TLS context (an SSL_CTX of the system's
// libssl), after its own CA set-up, which found no location to read.
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  // The store was made before the handle was given this callback, under the entry's lock.
  void* store = static_cast<Entry*>(user)->store;
  shared(**api())->ssl.ctx_set1_cert_store(ssl_ctx, store);  // the context takes a reference
  return CURLE_OK;
}

// The entry's store, read now if it is not yet; false when a location cannot be read,
// the refusal of unusable_trust_locations() when one must not be.
std::expected<bool, std::string> ready(const Ssl& ssl, Entry& entry, const char* file_env, const char* dir_env) {
  std::lock_guard guard(entry.mu);
  if (entry.store) return true;
  if (auto refused = unusable_trust_locations(file_env, dir_env)) return std::unexpected(std::move(*refused));
  void* store = ssl.store_new();
  if (!store) return false;
  bool ok = (entry.file.empty() || ssl.store_load_file(store, entry.file.c_str()) == 1) &&
            (entry.dir.empty() || ssl.store_load_path(store, entry.dir.c_str()) == 1) &&
            ssl.store_set_flags(store, kPartialChain) == 1;
  if (!ok) {
    ssl.store_free(store);
    return false;
  }
  entry.store = store;
  return true;
}

}  // namespace

std::optional<std::string> unusable_trust_locations(const char* file_env, const char* dir_env) {
  struct stat st;
  if (file_env && ::stat(file_env, &st) == 0 && !S_ISREG(st.st_mode))
    return "SSL_CERT_FILE (" + std::string(file_env) + ") is not a regular file";
  if (dir_env && ::stat(dir_env, &st) == 0 && !S_ISDIR(st.st_mode))
    return "SSL_CERT_DIR (" + std::string(dir_env) + ") is not a directory";
  return std::nullopt;
}

std::expected<bool, std::string> share_trust(const Api& curl, CURL* handle, std::string_view scheme) {
  if (scheme != "https") return false;
  const char* file_env = env_nonempty("SSL_CERT_FILE");
  const char* dir_env = env_nonempty("SSL_CERT_DIR");
  Shared* s = shared(curl);
  if (!s) {
    // libcurl reads the locations itself, for each new connection.
    if (auto refused = unusable_trust_locations(file_env, dir_env)) return std::unexpected(std::move(*refused));
    return false;
  }
  std::string file = file_env ? file_env : s->default_file;
  std::string dir = dir_env ? dir_env : s->default_dir;
  if (file.empty() && dir.empty()) return false;
  Entry* entry;
  {
    std::lock_guard guard(s->mu);
    auto& slot = s->entries[{file, dir}];
    if (!slot) slot = new Entry{file, dir};
    entry = slot;
  }
  // A location that cannot be read is left to libcurl, which fails the request naming it.
  auto loaded = ready(s->ssl, *entry, file_env, dir_env);
  if (!loaded || !*loaded) return loaded;
  if (curl.easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context) != CURLE_OK ||
      curl.easy_setopt(handle, CURLOPT_SSL_CTX_DATA, static_cast<void*>(entry)) != CURLE_OK) {
    curl.easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, static_cast<void*>(nullptr));
    return false;
  }
  // libcurl reads no location itself; the callback hands over the store instead.
  curl.easy_setopt(handle, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  curl.easy_setopt(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  return true;
}

}  // namespace support::curl
