// libcurl, loaded on first use. Linking libcurl maps its whole dependency tree
// (TLS stacks, Kerberos, LDAP, SSH, ...) at every process start, while most runs
// (the handshake, tools/list) never make a request; so the library is opened with
// dlopen the first time a request needs it, and its functions are reached through
// the table below. The <curl/curl.h> types and constants are used as usual; only
// the functions come from here.
#pragma once

#include <curl/curl.h>

#include <expected>
#include <string>

namespace support::curl {

// The soname opened at run time (the libcurl4 / libcurl4-openssl runtime package).
inline constexpr const char* kLibrary = "libcurl.so.4";

// The libcurl functions the program uses. Every pointer is set once loading succeeded.
struct Api {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
  CURLcode (*easy_perform)(CURL* handle);
  CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
  void (*easy_cleanup)(CURL* handle);
  void (*easy_reset)(CURL* handle);
  const char* (*easy_strerror)(CURLcode code);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH* share, CURLSHoption option, ...);
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM* multi);
  CURLMcode (*multi_setopt)(CURLM* multi, CURLMoption option, ...);
  CURLMcode (*multi_add_handle)(CURLM* multi, CURL* handle);
  CURLMcode (*multi_remove_handle)(CURLM* multi, CURL* handle);
  CURLMcode (*multi_perform)(CURLM* multi, int* running);
  CURLMcode (*multi_poll)(CURLM* multi, curl_waitfd* extra, unsigned count, int timeout_ms, int* ready);
  CURLMcode (*multi_wakeup)(CURLM* multi);
  CURLMsg* (*multi_info_read)(CURLM* multi, int* left);
  curl_version_info_data* (*version_info)(CURLversion age);
};

// The process-wide libcurl: opened and globally initialised by the first call
// (thread-safe), the same answer afterwards. A failure is the text a request reports,
// "could not load libcurl: <loader message>" (or "could not initialise libcurl: ..."),
// and is kept: the process never retries nor crashes over it.
const std::expected<const Api*, std::string>& api();

// Opens `soname` and resolves the functions, without caching and without
// curl_global_init. The library stays open for the life of the process.
// api() is this with kLibrary; separate so the failure paths can be exercised.
std::expected<Api, std::string> load(const char* soname);

// Frees an easy handle or a header list through the loaded library; for std::unique_ptr.
struct EasyDeleter {
  void operator()(CURL* handle) const;
};
struct SlistDeleter {
  void operator()(curl_slist* list) const;
};

}  // namespace support::curl
