#include "d2xx/vendor_backend.h"

#if R62_HAVE_SYSFS
#include "d2xx/held_converter.h"
#endif
#include "platform/library_event.h"
#include "platform/shared_library.h"
#include "platform/wait.h"

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace d2xx {

namespace {

// FT_SetEventNotification's event mask for received characters.
constexpr DWORD FT_EVENT_RXCHAR = 1;

template <typename Fn>
void Resolve(const platform::SharedLibrary& lib, const std::string& library, const char* symbol,
             Fn& fn) {
    void* p = lib.Symbol(symbol);
    if (!p)
        throw std::runtime_error("The FTDI D2XX library " + library + " has no " + symbol +
                                 "; it may be too old or not the D2XX library.");
    fn = reinterpret_cast<Fn>(p);
}

} // namespace

// One open device's receive event, and the thread that passes the library's signals on
// to the waits through the wait epoch. Destroyed after the library lets go of it.
struct VendorBackend::RxEvent {
    // False when no thread can be had.
    bool Start() {
        try {
            watcher = std::thread([this] {
                event.Watch([this] { return !stop.load(); }, [] { platform::NotifyInput(); });
            });
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }
    ~RxEvent() {
        if (!watcher.joinable()) return;
        stop = true;
        event.Signal();
        watcher.join();
    }

    platform::LibraryEvent event;
    std::atomic<bool> stop{false};
    std::thread watcher;
};

VendorBackend::VendorBackend(const std::string& library) : VendorBackend(library, Options{}) {}

VendorBackend::VendorBackend(const std::string& library, Options options) : options_(options) {
    platform::SharedLibrary lib;
    if (std::string why; !lib.Load(library, why)) {
#ifdef _WIN32
        // No libftdi backend here: the vendor's driver is the one way to the converter.
        const char* const remedy = "Install the converter vendor's (FTDI's) D2XX driver.";
#else
        const char* const remedy = "Install FTDI's D2XX driver, or use the libftdi backend.";
#endif
        throw std::runtime_error("The FTDI D2XX library (" + library + ") could not be loaded" +
                                 (why.empty() ? std::string() : ": " + why) + ". " + remedy);
    }
    Resolve(lib, library, "FT_ListDevices", list_devices_);
    Resolve(lib, library, "FT_Open", open_);
    Resolve(lib, library, "FT_Close", close_);
    Resolve(lib, library, "FT_Read", read_);
    Resolve(lib, library, "FT_Write", write_);
    Resolve(lib, library, "FT_SetBaudRate", set_baud_rate_);
    Resolve(lib, library, "FT_SetDataCharacteristics", set_data_characteristics_);
    Resolve(lib, library, "FT_SetFlowControl", set_flow_control_);
    Resolve(lib, library, "FT_Purge", purge_);
    Resolve(lib, library, "FT_GetQueueStatus", get_queue_status_);
    Resolve(lib, library, "FT_GetDeviceInfo", get_device_info_);
    Resolve(lib, library, "FT_GetDriverVersion", get_driver_version_);
    Resolve(lib, library, "FT_SetLatencyTimer", set_latency_timer_);
    set_event_notification_ = reinterpret_cast<FT_STATUS (*)(FT_HANDLE, DWORD, void*)>(
        lib.Symbol("FT_SetEventNotification"));
    get_com_port_number_ =
        reinterpret_cast<FT_STATUS (*)(FT_HANDLE, int32_t*)>(lib.Symbol("FT_GetComPortNumber"));
}

VendorBackend::~VendorBackend() = default;

bool VendorBackend::Announces(FT_HANDLE handle) {
    std::lock_guard<std::mutex> lock(events_mutex_);
    return events_.count(handle) != 0;
}

FT_STATUS VendorBackend::RxQuietMs(FT_HANDLE handle, DWORD known, DWORD* ms) {
    if (!Announces(handle)) return Backend::RxQuietMs(handle, known, ms);
    if (!ms) return FT_INVALID_PARAMETER;
    DWORD queued = 0;
    if (FT_STATUS st = get_queue_status_(handle, &queued); st != FT_OK) return st;
    *ms = queued != known ? 0 : platform::kWaitForever;
    return FT_OK;
}

FT_STATUS VendorBackend::WaitForRx(FT_HANDLE handle, DWORD known, DWORD ms, uint64_t seen) {
    if (!Announces(handle)) return Backend::WaitForRx(handle, known, ms, seen);
    DWORD quiet = 0;
    if (FT_STATUS st = RxQuietMs(handle, known, &quiet); st != FT_OK) return st;
    // The caller took `seen` before it asked the queue: an arrival since has moved it.
    if (quiet > 0) platform::WaitFor(seen, ms);
    return FT_OK;
}

FT_STATUS VendorBackend::ListDevices(void* arg1, void* arg2, DWORD flags) {
    return list_devices_(arg1, arg2, flags);
}
FT_STATUS VendorBackend::Open(int index, FT_HANDLE* handle) {
    FT_STATUS st = open_(index, handle);
    std::string why;
#if R62_HAVE_SYSFS
    if (st == FT_DEVICE_NOT_OPENED) {
        // Which converter that was: the library tells its serial number.
        char serial[kDescriptionSize + 1] = {};
        if (list_devices_(reinterpret_cast<void*>(uintptr_t(index)), serial,
                          FT_LIST_BY_INDEX | FT_OPEN_BY_SERIAL_NUMBER) != FT_OK)
            serial[0] = 0;
        why = HeldConverter(options_.paths, std::string(serial, strnlen(serial, kSerialSize + 1)));
    }
#endif
    // The chip holds a short reply back for its latency timer: 1 ms, not its 16 ms, as
    // over libftdi. A converter that does not take it is not used.
    if (st == FT_OK && handle) {
        if (FT_STATUS lt = set_latency_timer_(*handle, options_.latency_ms); lt != FT_OK) {
            close_(*handle);
            *handle = nullptr;
            st = FT_DEVICE_NOT_OPENED;
            why = "the latency timer could not be set (FT_SetLatencyTimer " + std::to_string(lt) +
                  ")";
        }
    }
    {
        std::lock_guard<std::mutex> lock(open_error_mutex_);
        open_error_ = std::move(why);
    }
    if (st != FT_OK || !handle || !set_event_notification_) return st;
    // Without the thread or the event the waits fall back to short sleeps. The thread
    // comes first, so that the library is never left with an event nobody watches; its
    // first pass tells of what came before it watched.
    auto event = std::make_unique<RxEvent>();
    if (event->Start() &&
        set_event_notification_(*handle, FT_EVENT_RXCHAR, event->event.Native()) == FT_OK) {
        std::lock_guard<std::mutex> lock(events_mutex_);
        events_[*handle] = std::move(event);
    }
    return st;
}
std::string VendorBackend::LastOpenError() const {
    std::lock_guard<std::mutex> lock(open_error_mutex_);
    return open_error_;
}
FT_STATUS VendorBackend::Close(FT_HANDLE handle) {
    FT_STATUS st = close_(handle);
    // Once closed, the library no longer signals the event: its thread may end, here and
    // not under our lock (the caller may hold the link's; the thread needs neither).
    std::unique_ptr<RxEvent> event;
    {
        std::lock_guard<std::mutex> lock(events_mutex_);
        auto it = events_.find(handle);
        if (it != events_.end() && st == FT_OK) {
            event = std::move(it->second);
            events_.erase(it);
        }
    }
    return st;
}
FT_STATUS VendorBackend::Read(FT_HANDLE handle, void* buffer, DWORD to_read, DWORD* returned) {
    return read_(handle, buffer, to_read, returned);
}
FT_STATUS VendorBackend::Write(FT_HANDLE handle, const void* buffer, DWORD to_write,
                               DWORD* written) {
    // The library's prototype takes a non-const buffer; it does not write to it.
    return write_(handle, const_cast<void*>(buffer), to_write, written);
}
FT_STATUS VendorBackend::SetBaudRate(FT_HANDLE handle, ULONG baud) {
    return set_baud_rate_(handle, baud);
}
FT_STATUS VendorBackend::SetDataCharacteristics(FT_HANDLE handle, UCHAR word_length,
                                                UCHAR stop_bits, UCHAR parity) {
    return set_data_characteristics_(handle, word_length, stop_bits, parity);
}
FT_STATUS VendorBackend::SetFlowControl(FT_HANDLE handle, USHORT flow, UCHAR xon, UCHAR xoff) {
    return set_flow_control_(handle, flow, xon, xoff);
}
FT_STATUS VendorBackend::Purge(FT_HANDLE handle, ULONG mask) {
    return purge_(handle, mask);
}
FT_STATUS VendorBackend::GetQueueStatus(FT_HANDLE handle, DWORD* rx_bytes) {
    return get_queue_status_(handle, rx_bytes);
}
FT_STATUS VendorBackend::GetDeviceInfo(FT_HANDLE handle, FT_DEVICE* type, DWORD* id, char* serial,
                                       char* description, void* dummy) {
    return get_device_info_(handle, type, id, serial, description, dummy);
}
FT_STATUS VendorBackend::GetDriverVersion(FT_HANDLE handle, DWORD* version) {
    return get_driver_version_(handle, version);
}
FT_STATUS VendorBackend::GetComPortNumber(FT_HANDLE handle, int32_t* port) {
    if (!get_com_port_number_) return FT_NOT_SUPPORTED;
    return get_com_port_number_(handle, port);
}

} // namespace d2xx
