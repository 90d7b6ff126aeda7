#include "version/mod.hpp"

#include <unistd.h>

#include <exception>

#include "support/report_print.hpp"
#include "version/build_info.hpp"
#include "version/check.hpp"
#include "version/fd_stream.hpp"
#include "version/update.hpp"

namespace version {

std::string_view banner() { return build::banner(); }

int run(const Options& options) {
  support::Result<void> result;
  try {
    switch (options.action) {
      case Action::show: {
        FdStream out(STDOUT_FILENO);
        out << "kestrune " << build::banner() << std::endl;
        break;
      }
      case Action::check:
        result = check::run();
        break;
      case Action::update:
        result = update::run(update::UpdateArgs{options.url, options.dry_run, options.force});
        break;
    }
  } catch (const std::exception& e) {
    result = support::fail(std::string("unexpected failure: ") + e.what());
  } catch (...) {
    result = support::fail("unexpected failure");
  }
  if (result) return 0;
  FdStream err(STDERR_FILENO);
  support::print_report(err, result.error());
  return 1;
}

}  // namespace version
