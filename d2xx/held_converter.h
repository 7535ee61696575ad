// Who holds a converter that a library refused without saying which one it was: the
// vendor's library numbers converters in its own order and tells no ports, only serial
// numbers. Looks at the FTDI devices the kernel lists in sysfs.
#pragma once

#include "d2xx/port_in_use.h"

#include <string>

namespace d2xx {

// "converter 1-3: /dev/bus/usb/001/005 is in use by PID 1234 (r62-update)" when another
// program uses the FTDI converter with this serial number (whole, or its first 15
// characters as the libraries give a longer one). With no serial number, only a lone
// FTDI converter is looked at. Empty when no converter fits, several do, or none of
// them is in use.
std::string HeldConverter(const SystemPaths& paths, const std::string& serial);

} // namespace d2xx
