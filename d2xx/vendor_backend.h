// The vendor backend: D2XX calls forwarded to FTDI's own library (libftd2xx.so on
// Linux, ftd2xx.dll on Windows), loaded at run time so that the build never needs it.
#pragma once

#include "d2xx/backend.h"
#include "d2xx/port_in_use.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace d2xx {

// The vendor library's file name on this system.
#ifdef _WIN32
inline constexpr const char* kVendorLibrary = "ftd2xx.dll";
#else
inline constexpr const char* kVendorLibrary = "libftd2xx.so";
#endif

class VendorBackend : public Backend {
  public:
    struct Options {
        // Where to look for the program that holds a converter the library refuses.
        SystemPaths paths;
        // Latency timer set at each open (FT_SetLatencyTimer), as the libftdi backend sets
        // it: how long the chip holds a short packet back. The chip's own default is 16 ms.
        UCHAR latency_ms = 1;
    };

    // Loads the library by file name (searched the system's way: on Windows only the
    // system's folder and the program's own) or path. Throws
    // std::runtime_error with a message for the user when it cannot be loaded or lacks
    // a function. The library stays loaded for the life of the process: it may keep
    // threads of its own.
    explicit VendorBackend(const std::string& library = kVendorLibrary);
    VendorBackend(const std::string& library, Options options);
    ~VendorBackend() override;

    // The library announces received bytes (FT_SetEventNotification): a thread per open
    // converter passes each announcement on to platform::NotifyInput. Without it the
    // waits sleep in short slices. A batch wait (WaitForRxBatch) looks at the queue once
    // and sleeps its time: the announcements do not say how much came.
    bool HasRxEvents() const { return set_event_notification_ != nullptr; }

    std::string Name() const override { return "vendor"; }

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
    // FT_NOT_SUPPORTED when the library has no FT_GetComPortNumber (as on Linux).
    FT_STATUS GetComPortNumber(FT_HANDLE handle, int32_t* port) override;
    // With the library's event: until the wait epoch moves, which each announcement
    // does; FT_GetQueueStatus alone says what came.
    FT_STATUS WaitForRx(FT_HANDLE handle, DWORD known, DWORD ms, uint64_t seen) override;
    FT_STATUS RxQuietMs(FT_HANDLE handle, DWORD known, DWORD* ms) override;
    // The library says only "not opened"; when another program holds the converter,
    // this names it.
    std::string LastOpenError() const override;

  private:
    struct RxEvent;
    bool Announces(FT_HANDLE handle);

    Options options_;
    std::mutex events_mutex_;
    std::map<FT_HANDLE, std::unique_ptr<RxEvent>> events_;
    mutable std::mutex open_error_mutex_;
    std::string open_error_;

    // The library's C entry points. Its DWORD, ULONG and FT_STATUS are 32 bits wide, as
    // ours are, on Linux and on 64-bit Windows alike, and the calls use the system's one
    // C convention there.
    FT_STATUS (*list_devices_)(void*, void*, DWORD) = nullptr;
    FT_STATUS (*open_)(int, FT_HANDLE*) = nullptr;
    FT_STATUS (*close_)(FT_HANDLE) = nullptr;
    FT_STATUS (*read_)(FT_HANDLE, void*, DWORD, DWORD*) = nullptr;
    FT_STATUS (*write_)(FT_HANDLE, void*, DWORD, DWORD*) = nullptr;
    FT_STATUS (*set_baud_rate_)(FT_HANDLE, ULONG) = nullptr;
    FT_STATUS (*set_data_characteristics_)(FT_HANDLE, UCHAR, UCHAR, UCHAR) = nullptr;
    FT_STATUS (*set_flow_control_)(FT_HANDLE, USHORT, UCHAR, UCHAR) = nullptr;
    FT_STATUS (*purge_)(FT_HANDLE, ULONG) = nullptr;
    FT_STATUS (*get_queue_status_)(FT_HANDLE, DWORD*) = nullptr;
    FT_STATUS (*get_device_info_)(FT_HANDLE, FT_DEVICE*, DWORD*, char*, char*, void*) = nullptr;
    FT_STATUS (*get_driver_version_)(FT_HANDLE, DWORD*) = nullptr;
    FT_STATUS (*set_latency_timer_)(FT_HANDLE, UCHAR) = nullptr;
    // FT_STATUS FT_GetComPortNumber(FT_HANDLE, LPLONG): LONG is 32 bits on Windows.
    FT_STATUS (*get_com_port_number_)(FT_HANDLE, int32_t*) = nullptr;
    // Optional: older or stripped libraries lack it.
    FT_STATUS (*set_event_notification_)(FT_HANDLE, DWORD, void*) = nullptr;
};

} // namespace d2xx
