// The standard streams as the process's first step: one that its starter left closed
// (`2>&-`) is opened on /dev/null, so that the first descriptor the process opens (a
// download's file, a socket) never takes its number and receives what is meant for it
// (every log line goes to standard error).
#pragma once

namespace support {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. To be called before
// anything else opens a descriptor; system calls only.
void open_closed_standard_streams() noexcept;

}  // namespace support
