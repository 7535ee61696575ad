// Whether another program uses a converter: its kernel serial port open in a process
// (as fuser finds it, through /proc/PID/fd), a UUCP lock file on that port, or the
// converter claimed through USB by another program. Only what this process may see is
// seen: without root, the open files of other users' processes are hidden. The checks
// are Linux's; the texts are everybody's (port_in_use_text.cpp).
#pragma once

#include <cstdint>
#include <string>

namespace d2xx {

// Where the checks look. Tests point them at a model tree.
struct SystemPaths {
    std::string proc = "/proc";
    std::string sys = "/sys";
    std::string lock = "/run/lock"; // UUCP lock files, LCK..ttyUSB0
};

// The kernel serial port ("ttyUSB1") of a converter's first interface, or empty when
// no kernel driver provides one. `usb_path` names the device as sysfs does ("1-3.2").
std::string ConverterTty(const SystemPaths& paths, const std::string& usb_path);

// The driver bound to the converter's first interface ("ftdi_sio", "usbfs"), or empty.
std::string InterfaceDriver(const SystemPaths& paths, const std::string& usb_path);

// The first process (lowest PID) that holds the device node open, as "PID 1234
// (minicom)", or empty. `node` is the path as the process opened it ("/dev/ttyUSB1");
// `sys_dev` is the node's sysfs "dev" file, which gives its device number so that
// another path to the same device matches too (may be empty). With `skip_self` this
// process does not count.
std::string NodeUser(const SystemPaths& paths, const std::string& node, const std::string& sys_dev,
                     bool skip_self);

// A process named by a UUCP lock file for the tty that is still running, as
// NodeUser gives it, or empty.
std::string LockUser(const SystemPaths& paths, const std::string& tty);

// Why the converter must not be taken from its current owner, or empty:
// "/dev/ttyUSB1 is in use by PID 1234 (minicom)", or for a converter claimed through
// USB by another program, "/dev/bus/usb/001/005 is in use by PID 99 (flashrom)".
std::string ConverterInUse(const SystemPaths& paths, const std::string& usb_path, uint8_t bus,
                           uint8_t address);

// "/dev/ttyUSB1 is in use by PID 1234 (minicom)"; without a program name the
// parenthesis is left out.
std::string InUseText(const std::string& node, long pid, const std::string& program);
// "PID 1234 (minicom)", the same way. The name is whatever the process calls itself:
// its control characters are escaped here, so that it stays on its line wherever the
// text goes (a box, a message, a --list column, the trace).
std::string HolderText(long pid, const std::string& program);

} // namespace d2xx
