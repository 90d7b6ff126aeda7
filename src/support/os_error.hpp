// How a failed system call reads in a message: "Permission denied (os error 13)".
#pragma once

#include <string>

namespace support {

std::string os_error_text(int err);

}  // namespace support
