#include "support/curl_lazy.hpp"

#include <dlfcn.h>

#include <mutex>
#include <string_view>
#include <type_traits>

namespace support::curl {
namespace {

constexpr std::string_view kLoadFailure = "could not load libcurl: ";
constexpr std::string_view kInitFailure = "could not initialise libcurl: ";

std::string last_dl_error(const char* fallback) {
  const char* e = dlerror();
  return std::string(kLoadFailure) + (e && *e ? e : fallback);
}

}  // namespace

std::expected<Api, std::string> load(const char* soname) {
  dlerror();  // clear a stale message
  // RTLD_LOCAL: curl's symbols (and those of its TLS stack) stay out of the global
  // scope, so they cannot stand in for anything else the process uses.
  void* lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return std::unexpected(last_dl_error("unknown error"));

  Api api{};
  bool ok = true;
  std::string error;
  auto resolve = [&](auto& fn, const char* name) {
    if (!ok) return;
    dlerror();
    void* sym = dlsym(lib, name);
    if (!sym) {
      ok = false;
      error = last_dl_error(name);
      return;
    }
    // POSIX guarantees that a data pointer from dlsym converts to a function pointer.
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(sym);
  };
  resolve(api.global_init, "curl_global_init");
  resolve(api.easy_init, "curl_easy_init");
  resolve(api.easy_setopt, "curl_easy_setopt");
  resolve(api.easy_perform, "curl_easy_perform");
  resolve(api.easy_getinfo, "curl_easy_getinfo");
  resolve(api.easy_cleanup, "curl_easy_cleanup");
  resolve(api.easy_reset, "curl_easy_reset");
  resolve(api.easy_strerror, "curl_easy_strerror");
  resolve(api.slist_append, "curl_slist_append");
  resolve(api.slist_free_all, "curl_slist_free_all");
  resolve(api.share_init, "curl_share_init");
  resolve(api.share_setopt, "curl_share_setopt");
  resolve(api.multi_init, "curl_multi_init");
  resolve(api.multi_cleanup, "curl_multi_cleanup");
  resolve(api.multi_setopt, "curl_multi_setopt");
  resolve(api.multi_add_handle, "curl_multi_add_handle");
  resolve(api.multi_remove_handle, "curl_multi_remove_handle");
  resolve(api.multi_perform, "curl_multi_perform");
  resolve(api.multi_poll, "curl_multi_poll");
  resolve(api.multi_wakeup, "curl_multi_wakeup");
  resolve(api.multi_info_read, "curl_multi_info_read");
  resolve(api.version_info, "curl_version_info");
  if (!ok) {
    dlclose(lib);
    return std::unexpected(std::move(error));
  }
  return api;  // the library stays open: the pointers must outlive every caller
}

const std::expected<const Api*, std::string>& api() {
  // Written once under call_once, read-only afterwards.
  static Api table{};
  static std::expected<const Api*, std::string> result = std::unexpected(std::string(kLoadFailure) + "not attempted");
  static std::once_flag once;
  std::call_once(once, [] {
    auto loaded = load(kLibrary);
    if (!loaded) {
      result = std::unexpected(std::move(loaded.error()));
      return;
    }
    table = *loaded;
    if (CURLcode rc = table.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      result = std::unexpected(std::string(kInitFailure) + table.easy_strerror(rc));
      return;
    }
    result = &table;
  });
  return result;
}

void EasyDeleter::operator()(CURL* handle) const {
  // A handle exists only once loading succeeded.
  if (handle) (*api())->easy_cleanup(handle);
}

void SlistDeleter::operator()(curl_slist* list) const {
  if (list) (*api())->slist_free_all(list);
}

}  // namespace support::curl
