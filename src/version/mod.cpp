#include "version/mod.hpp"

#include <exception>
#include <iostream>

#include "support/report_print.hpp"
#include "version/build_info.hpp"
#include "version/check.hpp"
#include "version/update.hpp"

namespace version {

std::string_view banner() { return build::banner(); }

int run(const Options& options) {
  support::Result<void> result;
  try {
    switch (options.action) {
      case Action::show:
        std::cout << "kestrune " << build::banner() << std::endl;
        break;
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
  support::print_report(std::cerr, result.error());
  return 1;
}

}  // namespace version
