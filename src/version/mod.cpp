// PLACEHOLDER until the version command lands.
#include "version/mod.hpp"

namespace version {
std::string_view banner() { return "0.2.3 (000000000000, built 1970-01-01T00:00:00Z)"; }
int run(const Options&) { return 1; }
}  // namespace version
