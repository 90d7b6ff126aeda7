// The options every outgoing request shares: what is set from the environment, that a
// refused option stops the set-up and is reported, and the proxy user-info scrub.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/curl_options.hpp"

namespace {

using support::curl::Api;

// Sets (or, with nullopt, unsets) environment variables for one scope.
class EnvScope {
 public:
  explicit EnvScope(std::map<std::string, std::optional<std::string>> vars) {
    for (const auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
      if (v) setenv(k.c_str(), v->c_str(), 1);
      else unsetenv(k.c_str());
    }
  }
  ~EnvScope() {
    for (const auto& [k, v] : saved_) {
      if (v) setenv(k.c_str(), v->c_str(), 1);
      else unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

const char* kProxyVars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                            "ALL_PROXY",  "no_proxy",   "NO_PROXY",    "SSL_CERT_FILE", "SSL_CERT_DIR"};

std::map<std::string, std::optional<std::string>> clean_env(std::map<std::string, std::string> set) {
  std::map<std::string, std::optional<std::string>> vars;
  for (const char* k : kProxyVars) vars[k] = std::nullopt;
  for (const auto& [k, v] : set) vars[k] = v;
  return vars;
}

TEST(CurlOptions, ProxyFromEitherLetterCaseLowerFirst) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string scheme, proxy;
  } cases[] = {
      {{}, "https", ""},
      {{{"HTTPS_PROXY", "http://upper:1"}}, "https", "http://upper:1"},
      {{{"https_proxy", "http://lower:1"}, {"HTTPS_PROXY", "http://upper:1"}}, "https", "http://lower:1"},
      {{{"https_proxy", ""}, {"HTTPS_PROXY", "http://upper:1"}}, "https", "http://upper:1"},  // empty is unset
      {{{"HTTP_PROXY", "http://plain:1"}}, "https", ""},                     // not for https
      {{{"HTTP_PROXY", "http://plain:1"}}, "http", "http://plain:1"},
      {{{"ALL_PROXY", "socks5://all:1"}}, "http", "socks5://all:1"},
      {{{"all_proxy", "socks5://a:1"}, {"HTTPS_PROXY", "http://s:1"}}, "https", "http://s:1"},
  };
  for (const auto& c : cases) {
    EnvScope scope(clean_env(c.env));
    EXPECT_EQ(support::curl::proxy_from_env(c.scheme), c.proxy) << c.scheme << " " << c.proxy;
  }
}

// A stand-in for libcurl's curl_easy_setopt that records what is set and refuses one option.
struct Recorder {
  std::vector<std::pair<CURLoption, std::string>> set;  // string options keep their text
  std::optional<CURLoption> refuse;
};
Recorder* recorder = nullptr;

CURLcode fake_setopt(CURL*, CURLoption option, ...) {
  std::va_list args;
  va_start(args, option);
  std::string text;
  if (option >= CURLOPTTYPE_STRINGPOINT && option < CURLOPTTYPE_OFF_T) {
    const char* s = va_arg(args, const char*);
    text = s ? s : "(null)";
  } else if (option < CURLOPTTYPE_OBJECTPOINT) {
    text = std::to_string(va_arg(args, long));
  }
  va_end(args);
  if (recorder->refuse == option) return CURLE_UNKNOWN_OPTION;
  recorder->set.emplace_back(option, text);
  return CURLE_OK;
}

TEST(CurlOptions, SetsProtocolsProxyCertificatesAndNoTimeouts) {
  EnvScope scope(clean_env({{"HTTPS_PROXY", "http://u:secret@proxy:3128"},
                            {"NO_PROXY", "127.0.0.1,localhost"},
                            {"SSL_CERT_FILE", "/etc/ca.pem"}}));
  Recorder rec;
  recorder = &rec;
  Api api{};
  api.easy_setopt = fake_setopt;
  auto common = support::curl::set_common_options(api, nullptr, "https");
  EXPECT_EQ(common.code, CURLE_OK);
  EXPECT_EQ(common.proxy, "http://u:secret@proxy:3128");
  std::map<CURLoption, std::string> got(rec.set.begin(), rec.set.end());
  EXPECT_EQ(got[CURLOPT_PROTOCOLS_STR], "http,https");
  EXPECT_EQ(got[CURLOPT_REDIR_PROTOCOLS_STR], "http,https");
  EXPECT_EQ(got[CURLOPT_TIMEOUT], "0");
  EXPECT_EQ(got[CURLOPT_CONNECTTIMEOUT_MS], "2147483647");
  EXPECT_EQ(got[CURLOPT_PROXY], "http://u:secret@proxy:3128");
  EXPECT_EQ(got[CURLOPT_NOPROXY], "127.0.0.1,localhost");
  EXPECT_EQ(got[CURLOPT_CAINFO], "/etc/ca.pem");
  EXPECT_FALSE(got.contains(CURLOPT_CAPATH));

  // No proxy variable: the proxy is still set, to "", so curl does no lookup of its own.
  EnvScope none(clean_env({}));
  rec.set.clear();
  common = support::curl::set_common_options(api, nullptr, "http");
  EXPECT_EQ(common.proxy, "");
  got = std::map<CURLoption, std::string>(rec.set.begin(), rec.set.end());
  ASSERT_TRUE(got.contains(CURLOPT_PROXY));
  EXPECT_EQ(got[CURLOPT_PROXY], "");
  EXPECT_FALSE(got.contains(CURLOPT_NOPROXY));
  recorder = nullptr;
}

TEST(CurlOptions, RefusedOptionStopsTheSetUpAndIsReported) {
  EnvScope scope(clean_env({}));
  Recorder rec;
  rec.refuse = CURLOPT_PROTOCOLS_STR;  // as an older libcurl without it answers
  recorder = &rec;
  Api api{};
  api.easy_setopt = fake_setopt;
  auto common = support::curl::set_common_options(api, nullptr, "https");
  EXPECT_EQ(common.code, CURLE_UNKNOWN_OPTION);
  EXPECT_TRUE(rec.set.empty());  // nothing after the refused option
  recorder = nullptr;
}

TEST(CurlOptions, ProxyUserInfoIsScrubbedFromMessages) {
  struct Case {
    std::string text, proxy, want;
  } cases[] = {
      {"Failed to connect to u:pw@proxy", "http://u:pw@proxy:8080", "Failed to connect to ***@proxy"},
      {"u:pw and u:pw again", "u:pw@proxy", "*** and *** again"},  // no scheme
      {"no credentials here", "http://proxy:8080", "no credentials here"},
      {"x@proxy", "http://x@proxy", "x@proxy"},  // one character: too short to scrub safely
      {"via **@proxy", "http://**@proxy", "via ***@proxy"},  // user-info found inside its own mask
      {"anything", "", "anything"},
  };
  for (auto c : cases) {
    support::curl::scrub_proxy_userinfo(c.text, c.proxy);
    EXPECT_EQ(c.text, c.want) << c.proxy;
  }
}

}  // namespace
