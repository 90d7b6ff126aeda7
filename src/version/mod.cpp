#include "version/mod.hpp"

#include <unistd.h>

#include <exception>

#include "support/report_print.hpp"
#include "support/stop_signal.hpp"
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
  if (!result) {
    FdStream err(STDERR_FILENO);
    support::print_report(err, result.error());
  }
  // A stop signal taken while the update ran (it rolled the update back) ends the
  // process as the signal asks, now that the report is out.
  if (int sig = support::stop_signal::received()) support::stop_signal::end_by(sig);
  return result ? 0 : 1;
}

}  // namespace version
