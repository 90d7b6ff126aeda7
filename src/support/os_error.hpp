// How a failed system call reads in a message: "Permission denied (os error 13)".
#pragma once

#include <string>

#include "support/report.hpp"

namespace support {

std::string os_error_text(int err);
// The same as an error report.
inline Report os_error_report(int err) { return Report(os_error_text(err)); }

}  // namespace support
