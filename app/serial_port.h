// Where the upload tool finds the board once it is in upload mode and its converter is
// closed: the serial port the system gives the converter back as.
#pragma once

#include "app/result.h"

#include <optional>
#include <string>

#ifdef __linux__
#include "d2xx/port_in_use.h"
#endif

namespace app {

// On Linux, the /dev/ttyUSB* of the converter on `usb_port` once its kernel driver is
// bound again, waited for (without polling) for about a second; none when it does not
// come, the port is not known, or the backend is the simulated one. On Windows, the COM
// port number the vendor's library reported while the converter was open (see
// NoteComPort).
HandOff WaitForHandOff(const std::string& backend, const std::string& usb_port);

// Windows: asks the vendor's library for the open converter's COM port number, for
// WaitForHandOff. Does nothing elsewhere.
void NoteComPort();

#ifdef __linux__
// The /dev node (in `dev`) of the kernel serial port that sysfs (under `paths`) names for
// the converter on `usb_port`, once both are there: each creation in `dev` wakes the wait,
// which ends after `ms` at the latest. `wakeups`, when given, counts the times it woke.
std::optional<std::string> WaitForTty(const d2xx::SystemPaths& paths, const std::string& dev,
                                      const std::string& usb_port, int ms, int* wakeups = nullptr);
#endif

} // namespace app
