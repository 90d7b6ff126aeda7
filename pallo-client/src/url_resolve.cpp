#include "pallo-client/src/url_resolve.hpp"

namespace pallo_client::url_resolve {

std::string_view host_name(const support::Url& url) {
  std::string_view href = url.href();
  std::string_view host = url.host();
  std::string_view path = url.path();
  // host() and path() are views into href(), so the span between them is the key.
  const char* begin = host.empty() ? path.data() : host.data();
  const char* end = path.data() + path.size();
  if (begin < href.data() || end > href.data() + href.size() || end < begin) return {};
  std::string_view key(begin, static_cast<std::size_t>(end - begin));
  if (key.ends_with('/')) key.remove_suffix(1);
  return key;
}

}  // namespace pallo_client::url_resolve
