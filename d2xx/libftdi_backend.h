// The libftdi backend: D2XX calls served by real FTDI converters through libftdi1.
//
// Devices are listed in the order of their USB bus and port path, so that an index
// names the same converter from one scan to the next while nothing is plugged.
//
// Opening a converter only reads its USB strings: the kernel's serial driver keeps it,
// and a program using its tty notices nothing. The first call that needs the chip
// (line settings, purge, write, read, queue query) claims it: the kernel driver is
// detached, the chip reset and its latency timer set, and a reader thread started that
// keeps a bulk IN transfer pending and moves the data (without the chip's two status
// bytes per packet) into a ring buffer; queue and read calls look only at that ring, so
// they never block. Closing gives the converter back to the kernel driver. A converter
// whose tty another program has open (or that another program claimed through USB) is
// never taken: opening it fails, and so does claiming it should the program have come
// since.
//
// Status codes follow the vendor library's: a handle that is not open gives
// FT_INVALID_HANDLE; once the device is unplugged every call on its handle gives
// FT_IO_ERROR, but the device information gives FT_OTHER_ERROR, the driver version is
// still given and FT_Close closes it with FT_OK; a failed USB request gives FT_IO_ERROR,
// and so does a baud rate out of the chip's reach; a device that is open already, in
// use by another program, or that the system does not let us open or claim, gives
// FT_DEVICE_NOT_OPENED. Line settings, flow control and purge masks go to the chip as
// the vendor's library sends them, and the chip decides what it takes.
#pragma once

#include "d2xx/backend.h"
#include "d2xx/port_in_use.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

struct libusb_context;
struct libusb_device;

namespace d2xx {

class LibftdiBackend : public Backend {
  public:
    struct Options {
        // Latency timer set when the converter is claimed: how long the chip holds a
        // short packet back. The chip's own default is 16 ms.
        uint8_t latency_ms = 1;
        // Bytes the ring buffer holds; the reader stops fetching while it is full.
        size_t ring_capacity = size_t(1) << 20;
        // Longest a write may wait for the chip to take its data.
        uint32_t write_timeout_ms = 5000;
        // Where to look for programs that use a converter.
        SystemPaths paths;
    };

    // Throws std::runtime_error when libusb cannot be started.
    LibftdiBackend();
    explicit LibftdiBackend(Options options);
    ~LibftdiBackend() override;

    std::string Name() const override { return "libftdi"; }

    FT_STATUS ListDevices(void* arg1, void* arg2, DWORD flags) override;
    FT_STATUS Open(int index, FT_HANDLE* handle) override;
    FT_STATUS Close(FT_HANDLE handle) override;
    FT_STATUS Read(FT_HANDLE handle, void* buffer, DWORD to_read, DWORD* returned) override;
    FT_STATUS Write(FT_HANDLE handle, const void* buffer, DWORD to_write, DWORD* written) override;
    FT_STATUS SetBaudRate(FT_HANDLE handle, ULONG baud) override;
    FT_STATUS SetDataCharacteristics(FT_HANDLE handle, UCHAR word_length, UCHAR stop_bits,
                                     UCHAR parity) override;
    FT_STATUS SetFlowControl(FT_HANDLE handle, USHORT flow, UCHAR xon, UCHAR xoff) override;
    FT_STATUS Purge(FT_HANDLE handle, ULONG mask) override;
    FT_STATUS GetQueueStatus(FT_HANDLE handle, DWORD* rx_bytes) override;
    FT_STATUS GetDeviceInfo(FT_HANDLE handle, FT_DEVICE* type, DWORD* id, char* serial,
                            char* description, void* dummy) override;
    FT_STATUS GetDriverVersion(FT_HANDLE handle, DWORD* version) override;
    // The reader thread notifies the waits each time it queues input, and when the
    // device goes away or is closed.
    FT_STATUS WaitForRx(FT_HANDLE handle, DWORD known, DWORD ms, uint64_t seen) override;
    FT_STATUS RxQuietMs(FT_HANDLE handle, DWORD known, DWORD* ms) override;
    // The reader wakes a batch wait once the ring holds its bytes, or when the device
    // goes away or is closed; the arrivals before that wake the other waits only.
    FT_STATUS WaitForRxBatch(FT_HANDLE handle, DWORD bytes, DWORD ms, uint64_t seen) override;

    // Why the last failed FT_Open failed (or the last claim: see above), in words, for
    // the command line and the log.
    std::string LastOpenError() const override;
    std::vector<PortInfo> Ports() override;
    // Blocks in libusb's event handling until it tells of an arrival or a removal (its
    // hotplug events), where the system has them; else looks again every kRescanMs.
    FT_STATUS WaitForPorts(const std::vector<PortInfo>& known, DWORD ms, uint64_t seen) override;
    // Arrivals and removals libusb told of.
    uint64_t PlugEvents() const { return plug_events_.load(); }

    // One listed converter, as --list shows it. Strings that cannot be read are empty.
    struct Listing {
        std::string path; // "bus-port.port..."
        uint16_t vendor = 0;
        uint16_t product = 0;
        uint16_t bcd_device = 0;
        FT_DEVICE type = FT_DEVICE_UNKNOWN;
        std::string description;
        std::string serial;
    };
    std::vector<Listing> Scan();

    // D2XX device type of a chip from its USB release number (bcdDevice).
    static FT_DEVICE TypeFromBcd(uint16_t bcd_device, bool has_serial_string);
    // Product ids of FTDI's own converters.
    static bool IsFtdiProduct(uint16_t vendor, uint16_t product);
    // libftdi's version in the vendor's layout: major, minor, build in bytes 2, 1, 0.
    static DWORD LibraryVersion();

  private:
    struct Device;
    std::shared_ptr<Device> Find(FT_HANDLE handle);
    void SetOpenError(std::string text);
    // Claims the converter at its first use; FT_OK once it is claimed. The Locked
    // form runs with the device's io mutex held.
    FT_STATUS Claim(Device& d);
    FT_STATUS ClaimLocked(Device& d);
    // FT_OK while the device is there; checks the bus when no reader watches it.
    FT_STATUS Presence(Device& d);
    // Common entry of the calls that use the chip: finds the device behind the handle and
    // gives the status that ends the call early (not open, gone, then `checked`, the
    // status of the call's own argument checks, then a failed claim), or FT_OK to go on.
    // With `io`, the device's io mutex is held in it from the handle check on; without,
    // the call only looks at the ring and takes the mutex for the claim alone.
    FT_STATUS Enter(FT_HANDLE handle, FT_STATUS checked, std::shared_ptr<Device>& d,
                    std::unique_lock<std::mutex>* io = nullptr);

    Options options_;
    libusb_context* usb_ = nullptr;
    mutable std::mutex mutex_;
    std::map<uintptr_t, std::shared_ptr<Device>> handles_;
    std::set<std::string> open_paths_;
    uintptr_t next_handle_ = 0x1000;
    std::string open_error_;
    int hotplug_ = 0; // the callback's handle; 0 without hotplug events
    std::atomic<uint64_t> plug_events_{0};
};

} // namespace d2xx
