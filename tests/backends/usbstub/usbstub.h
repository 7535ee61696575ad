// Test stand-in for libusb-1.0: the library is built as libusb-1.0.so.0 and loaded in
// place of the system's, so that libftdi talks to modelled FTDI chips. This header is
// the tests' handle on the model: which chips are plugged in, what libftdi asked of
// them, the board wired to their serial side, the kernel serial driver bound to them
// and the programs that use them. With a file root set, the model also writes what
// the system shows of that under ROOT/sys and ROOT/proc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace usbstub {

struct DeviceModel {
    uint16_t vendor = 0x0403;
    uint16_t product = 0x6015;
    uint16_t bcd_device = 0x1000;
    uint8_t bus = 1;
    std::vector<uint8_t> ports{1}; // port path from the root hub
    std::string manufacturer = "FTDI";
    std::string product_name = "FT230X Basic UART";
    std::string serial = "DK0AB1CD";
    bool strings_readable = true; // string requests stall when false
    bool accessible = true;       // opening fails with an access error when false
    uint16_t max_packet = 64;     // bulk endpoint packet size
    size_t rx_fifo = 512;         // chip buffer from the serial side towards the host
    // A real chip answers an IN token with the two status bytes alone once its latency
    // timer runs out. QEMU's FT232BM model answers with nothing (NAK) until it has data,
    // and then at once.
    bool status_when_idle = true;
    // QEMU's FT232BM model also stalls a line setting with a parity other than none, odd
    // or even, or with stop bits other than 1 or 2; the chips themselves take them.
    bool refuses_unusual_lines = false;
};

// The two converters the board ships with.
DeviceModel FT230X(uint8_t bus, std::vector<uint8_t> ports, std::string serial = "DK0AB1CD");
DeviceModel FT232H(uint8_t bus, std::vector<uint8_t> ports, std::string serial = "FT5XYZ12");

// Serial side of a chip. `write` gets the bytes the host sent; `pull` hands over up to
// `max` bytes that the far end has ready now and returns their count. Both run on the
// host's calling thread, without any lock of the model held.
struct Wire {
    std::function<void(const uint8_t* data, size_t size)> write;
    std::function<size_t(uint8_t* out, size_t max)> pull;
};

// One vendor control request as the chip received it.
struct Control {
    uint8_t request_type = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
};

// What the chip was last told, decoded.
struct State {
    bool present = false;
    bool kernel_driver = false; // the kernel's serial driver is bound to the interface
    bool claimed = false;
    int open_handles = 0;
    int claims = 0;    // times the host claimed the interface
    int detaches = 0;  // times the kernel driver was taken off the interface
    int hangups = 0;   // times a program lost the tty it had open that way
    uint32_t baud = 0; // decoded from the divisor; 0 until set
    uint8_t data_bits = 8;
    uint8_t parity = 0;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
    uint8_t stop_bits = 0; // 0 one, 1 one and a half, 2 two
    uint16_t flow = 0;     // 0x0100 RTS/CTS, 0x0200 DTR/DSR, 0x0400 XON/XOFF
    uint8_t xon = 0;
    uint8_t xoff = 0;
    uint8_t latency_ms = 16;
    size_t rx_fifo_bytes = 0; // held in the chip towards the host
    size_t in_transfers = 0;  // bulk IN transfers served
    size_t status_only = 0;   // of which carried only the two status bytes
};

// Plugs a chip in; returns its id. Chips with equal bus and ports are the caller's fault.
int Plug(const DeviceModel& model);
// Pulls the chip out: open handles fail with a no-device error from now on, and a
// transfer in progress ends with it.
void Unplug(int id);
// Unplugs and forgets every chip.
void Reset();
// Binds or unbinds the kernel's serial driver, as writing to its sysfs bind/unbind does.
void SetKernelDriver(int id, bool bound);
void SetWire(int id, Wire wire);
// Bytes the chip sends to the host as if they had come in on its serial side.
void Inject(int id, const std::vector<uint8_t>& bytes);

State GetState(int id);
std::vector<Control> Controls(int id);
void ClearControls(int id);
// Every byte the host wrote to the chip, in order.
std::vector<uint8_t> HostWritten(int id);

// Baud rate that a divisor request sets on a chip of this bcdDevice.
uint32_t DecodeBaud(uint16_t bcd_device, uint16_t value, uint16_t index);

// Threads blocked in libusb_handle_events_timeout_completed, waiting for an arrival or a
// removal (announced to the hotplug callbacks registered), and the times it returned.
int BlockedInEvents();
uint64_t EventsHandled();

// True in the stand-in; lets a test check that it is the libusb in use.
bool IsStub();

// Where the model writes its sysfs and /proc views: ROOT/sys/bus/usb/devices/B-P with
// dev, idVendor, idProduct, busnum, devnum and serial; B-P:1.0 with the driver link and,
// while the kernel driver is bound, ttyUSBn/tty/ttyUSBn/dev; ROOT/proc/PID/comm and
// ROOT/proc/PID/fd/3 for each program below. Empty: none.
void SetFileRoot(const std::string& root);
// The kernel serial port of a chip ("ttyUSB0"), numbered at plugging, lowest free first.
std::string TtyName(int id);
// The chip's USB device node, "/dev/bus/usb/001/005".
std::string UsbNode(int id);
// A program (pid, name) opens the chip's tty; false when the kernel driver is not bound.
// Taking the kernel driver off hangs the tty up: the program loses it.
bool HoldTty(int id, int pid, const std::string& program);
// A program claims the chip's interface through USB, as another libusb program would:
// the kernel driver comes off and claims by the host fail as busy.
bool ClaimElsewhere(int id, int pid, const std::string& program);
// Runs `hook` once, with no lock of the model held, when the host next opens the chip
// or claims its interface, before the call is served: another program can come in
// between two steps of the host.
void BeforeNextOpen(int id, std::function<void()> hook);
void BeforeNextClaim(int id, std::function<void()> hook);
// The program ends: it lets go of what it held (a claim gives the kernel driver back).
void EndProcess(int pid);

} // namespace usbstub
