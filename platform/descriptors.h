// The standard descriptors, made sure of before anything else opens a file.
#pragma once

namespace platform {

// Opens /dev/null on each of 0, 1 and 2 that is closed, so that no file the program opens
// later becomes its stdin, stdout or stderr (and receives what is printed there). Each is
// opened for the other direction (stdin write-only, stdout and stderr read-only): reading
// or writing it still fails with EBADF, as on a closed descriptor, so a write error is
// still seen. Call it first thing in main(). False when one stays closed: the program
// should then stop.
bool OpenStandardDescriptors();

} // namespace platform
