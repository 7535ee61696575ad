// The standard descriptors, made sure of before anything else opens a file.
#pragma once

namespace platform {

// Opens /dev/null on each of 0, 1 and 2 that is closed, so that no file the program opens
// later becomes its stdin, stdout or stderr (and receives what is printed there). Call it
// first thing in main(). False when one stays closed: the program should then stop.
bool OpenStandardDescriptors();

} // namespace platform
