#include "version/mod.hpp"
#include "version/build_info.hpp"
std::string_view version::banner() { return build::banner(); }
int version::run(const Options&) { return 1; }
